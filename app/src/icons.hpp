// The compiled-in icons (drawn by scripts/make_icons.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace icons {

extern const std::uint8_t kWindowIconRgba[];
extern const std::size_t kWindowIconRgbaSize;
extern const std::uint8_t kAboutIconPng[];
extern const std::size_t kAboutIconPngSize;

inline std::span<const std::uint8_t> window_icon() { return {kWindowIconRgba, kWindowIconRgbaSize}; }
inline std::span<const std::uint8_t> about_icon() { return {kAboutIconPng, kAboutIconPngSize}; }

}  // namespace icons
