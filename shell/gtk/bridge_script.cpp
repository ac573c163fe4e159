#include "shell/gtk/bridge.hpp"

namespace shell::gtk {

// Runs at document start in the top frame. It keeps its own reference to the message handler so
// the page cannot swap it out later.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__CORVANTA_SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.corvanta;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const channels = new Map();
  let nextChannel = 1;
  // This document's own token: answers come back by call id, which carries it, and channel
  // messages name it. Channel and call numbers start again at every load of the page, so a
  // message meant for an earlier load never reaches a channel or settles a call of this one.
  const calls = new Map();
  const token = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let nextCall = 1;

  function invoke(command, args) {
    let message;
    const id = token + ':' + nextCall++;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args, id });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve, reject });
      // The message's own reply carries the answer of a call answered at once (as text), a
      // refusal of the message, or nothing: the answer then comes by the call's id.
      Promise.resolve(post(message)).then((reply) => {
        if (typeof reply === 'string') deliver(JSON.parse(reply));
      }, (e) => {
        if (!calls.delete(id)) return;
        reject(e && typeof e.message === 'string' ? e.message : String(e));
      });
    });
  }

  function answer(message) {
    const call = calls.get(message.id);
    if (!call) return;
    calls.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.value);
  }

  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, 'id', { value: nextChannel++, enumerable: true });
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  async function listen(event, handler) {
    const channel = new Channel(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen',
                             { event, target: { kind: 'Any' }, handler: channel });
    } catch (e) {
      channels.delete(channel.id);
      throw e;
    }
    return async () => {
      channels.delete(channel.id);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  function deliver(message) {
    if (message && message.kind === 'answer') return answer(message);
    if (!message || message.kind !== 'channel' || message.load !== token) return;
    const channel = channels.get(message.id);
    if (!channel) return;
    try {
      channel.onmessage(message.payload);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  }

  Object.defineProperty(window, '__CORVANTA_SHELL__', {
    value: Object.freeze({ invoke, listen, Channel, __deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });

  // Drag regions: a press starts a move once the pointer moves (so a double click can still
  // toggle maximisation); presses on controls, and on text meant to be selected (such as the
  // sign-in code), inside a region stay with them.
  const controls = 'a,button,input,select,textarea,label,[contenteditable],[role="button"],.selectable,code';
  function inDragRegion(target) {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute('data-shell-drag-region')) return true;
      if (el.matches(controls)) return false;
    }
    return false;
  }
  let pressed = false;
  document.addEventListener('mousedown', (e) => {
    pressed = false;
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) {
      invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
    } else {
      pressed = true;
    }
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    pressed = false;
    if (e.buttons & 1) invoke('plugin:window|start_dragging', {}).catch(() => {});
  }, true);
  document.addEventListener('mouseup', () => { pressed = false; }, true);
})();
)JS";

}  // namespace shell::gtk
