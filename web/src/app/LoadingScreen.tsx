import { ProductMark } from '../ui/ProductMark';

export function LoadingScreen() {
  return (
    <div data-shell-drag-region="" className="flex h-full items-center justify-center bg-window">
      <div className="animate-[fade_0.6s_ease-out]">
        <ProductMark size={36} />
      </div>
    </div>
  );
}
