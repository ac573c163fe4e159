// The compiled-in icons (drawn by scripts/make_icons.py and scripts/make_tray_icons.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace icons {

extern const std::uint8_t kWindowIconRgba[];
extern const std::size_t kWindowIconRgbaSize;
extern const std::uint8_t kAboutIconPng[];
extern const std::size_t kAboutIconPngSize;

extern const std::uint8_t kStatusIconPng[];
extern const std::size_t kStatusIconPngSize;
extern const std::uint8_t kHeaderIconPng[];
extern const std::size_t kHeaderIconPngSize;

inline std::span<const std::uint8_t> window_icon() { return {kWindowIconRgba, kWindowIconRgbaSize}; }
inline std::span<const std::uint8_t> about_icon() { return {kAboutIconPng, kAboutIconPngSize}; }
// The status item's mark, black on transparent, 44 x 44 (drawn at 18 x 18 points).
inline std::span<const std::uint8_t> status_icon() {
    return {kStatusIconPng, kStatusIconPngSize};
}
// The menu header's mark in its colours, 32 x 32.
inline std::span<const std::uint8_t> header_icon() {
    return {kHeaderIconPng, kHeaderIconPngSize};
}

}  // namespace icons
