import { renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { TrayInputs } from '../menubar/traySummary';
import type { SignInStatus } from './session';
import { useTraySummary } from './useTraySummary';

describe('useTraySummary', () => {
  it('sends on entering ready and on each change of account, usage or detection, never otherwise', () => {
    const summary = { budget: null, switches: [] };
    const build = vi.fn(() => summary);
    const send = vi.fn();
    const detection = { tools: [], desktopApps: [] };
    let props: { status: SignInStatus; inputs: TrayInputs } = {
      status: 'loading',
      inputs: { account: null, usage: null, detection: null },
    };
    const { rerender } = renderHook(() => useTraySummary(props.status, props.inputs, build, send));
    props = { status: 'signing_in', inputs: { ...props.inputs, detection } };
    rerender();
    expect(send).not.toHaveBeenCalled();

    props = { ...props, status: 'ready' };
    rerender();
    expect(send).toHaveBeenCalledTimes(1);
    expect(build).toHaveBeenLastCalledWith({ account: null, usage: null, detection });

    props = { ...props, inputs: { ...props.inputs } }; // same values, new object
    rerender();
    expect(send).toHaveBeenCalledTimes(1);

    props = { ...props, inputs: { ...props.inputs, usage: { spendUsd: 1 } } };
    rerender();
    expect(send).toHaveBeenCalledTimes(2);
    expect(send).toHaveBeenLastCalledWith(summary);

    props = { ...props, status: 'signed_out', inputs: { ...props.inputs, usage: null } };
    rerender();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it('sends nothing when there is no summary to send', () => {
    const send = vi.fn();
    renderHook(() => useTraySummary('ready', { account: null, usage: null, detection: null }, () => null, send));
    expect(send).not.toHaveBeenCalled();
  });
});
