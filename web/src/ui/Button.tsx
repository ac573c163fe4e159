import type { ComponentPropsWithRef, ReactNode } from 'react';

export type ButtonVariant = 'primary' | 'outline' | 'ghost' | 'danger' | 'danger-soft';
export type ButtonSize = 'small' | 'medium' | 'large';

const VARIANT_CLASS: Record<ButtonVariant, string> = {
  primary: '',
  outline: 'is-outline',
  ghost: 'is-ghost',
  danger: 'is-destructive',
  'danger-soft': 'is-danger',
};

export interface ButtonProps extends ComponentPropsWithRef<'button'> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Icon-only: a square button; give it an aria-label. */
  icon?: boolean;
  loading?: boolean;
  children?: ReactNode;
}

export function Button({
  variant = 'primary',
  size = 'medium',
  icon = false,
  loading = false,
  disabled,
  className,
  children,
  type = 'button',
  ...rest
}: ButtonProps) {
  const classes = [
    'mbtn',
    VARIANT_CLASS[variant],
    size === 'small' ? 'is-sm' : size === 'large' ? 'is-lg' : '',
    icon ? 'is-icon' : '',
    className ?? '',
  ]
    .filter(Boolean)
    .join(' ');
  return (
    <button type={type} className={classes} disabled={disabled || loading} aria-busy={loading || undefined} {...rest}>
      {loading && <span className="mspinner" style={{ width: 12, height: 12 }} aria-hidden="true" />}
      {children}
    </button>
  );
}
