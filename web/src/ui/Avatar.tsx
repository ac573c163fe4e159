import { useState } from 'react';
import { avatarColours, avatarInitials } from './avatar';

export function Avatar({
  name,
  email,
  pictureUrl,
  size,
}: {
  name?: string;
  email?: string;
  pictureUrl?: string;
  size: number;
}) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  if (pictureUrl && failedUrl !== pictureUrl) {
    return (
      <img
        src={pictureUrl}
        alt=""
        width={size}
        height={size}
        referrerPolicy="no-referrer"
        onError={() => setFailedUrl(pictureUrl)}
        className="flex-none rounded-full object-cover"
        style={{ width: size, height: size }}
      />
    );
  }
  const colours = avatarColours(email ?? '');
  return (
    <span
      aria-hidden="true"
      data-testid="avatar-initials"
      className="flex flex-none items-center justify-center rounded-full font-medium"
      style={{
        width: size,
        height: size,
        background: colours.background,
        color: colours.text,
        fontSize: Math.round(size * 0.38),
      }}
    >
      {avatarInitials(name, email)}
    </span>
  );
}
