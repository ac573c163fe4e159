// Interface icons: line drawings on a 24-unit grid, stroke 1.7, round ends, in the text colour.
import { ArrowUpRight, Check, CircleAlert, Clock, House, LogOut, Settings, type LucideProps } from 'lucide-react';

const lined = (Icon: React.ComponentType<LucideProps>) =>
  function LinedIcon({ size = 16, strokeWidth = 1.7, ...rest }: LucideProps) {
    return <Icon size={size} strokeWidth={strokeWidth} aria-hidden="true" {...rest} />;
  };

export const HomeIcon = lined(House);
export const GearIcon = lined(Settings);
export const CheckIcon = lined(Check);
export const OutsideIcon = lined(ArrowUpRight);
export const AlertIcon = lined(CircleAlert);
export const ClockIcon = lined(Clock);
export const SignOutIcon = lined(LogOut);
