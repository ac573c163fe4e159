// Interface icons: line drawings on a 24-unit grid, stroke 1.7, round ends, in the text colour.
import { ArrowUpRight, Check, Clock, House, Settings, createLucideIcon, type LucideProps } from 'lucide-react';

// Two drawings of our own where the library's differ from ours: the alert's circle has radius 9, and
// sign-out's arrow leaves its open box to the left.
const Alert = createLucideIcon('alert', [
  ['circle', { cx: '12', cy: '12', r: '9', key: 'ring' }],
  ['path', { d: 'M12 8v4.5', key: 'bar' }],
  ['path', { d: 'M12 16h.01', key: 'dot' }],
]);
const SignOut = createLucideIcon('sign-out', [
  ['path', { d: 'M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4', key: 'box' }],
  ['path', { d: 'M15 12H3', key: 'shaft' }],
  ['path', { d: 'm8 7-5 5 5 5', key: 'head' }],
]);

const lined = (Icon: React.ComponentType<LucideProps>) =>
  function LinedIcon({ size = 16, strokeWidth = 1.7, ...rest }: LucideProps) {
    return <Icon size={size} strokeWidth={strokeWidth} aria-hidden="true" {...rest} />;
  };

export const HomeIcon = lined(House);
export const GearIcon = lined(Settings);
export const CheckIcon = lined(Check);
export const OutsideIcon = lined(ArrowUpRight);
export const AlertIcon = lined(Alert);
export const ClockIcon = lined(Clock);
export const SignOutIcon = lined(SignOut);
