/*
 * Paints a small round tray icon in RGBA by laying filled discs over each other, and keeps one
 * finished picture per look. A separate step reorders the bytes to ARGB.
 */
#include "tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace mrm::shell::tray {
namespace {

struct Rgb {
    float r, g, b;
};
// r2 is the squared radius, which spares a square root per sample: 169 means radius 13.
struct Disc {
    float cx, cy, r2;
    Rgb colour;
};

constexpr Rgb kInk{30, 28, 51};

// Clamps before the cast, since converting an out-of-range float to an integer is undefined.
std::uint8_t to_byte(float v) noexcept {
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

// Smooths edges by testing 16 points per pixel. With 8 inside over a transparent pixel, c and A
// are 0.5; dividing by A restores the full disc colour, and alpha becomes 128. Colours are stored
// unpremultiplied.
void composite(Icon& px, Disc const& d) noexcept {
    static constexpr float kSub[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            int inside = 0;
            for (float sy : kSub)
                for (float sx : kSub) {
                    float dx = static_cast<float>(x) + sx - d.cx, dy = static_cast<float>(y) + sy - d.cy;
                    if (dx * dx + dy * dy <= d.r2) ++inside;
                }
            if (inside == 0) continue;
            float c = static_cast<float>(inside) / 16.0f;
            auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            float a = static_cast<float>(p[3]) / 255.0f;
            float A = c + a * (1.0f - c);
            float div = std::max(A, 0.000001f);
            float const col[3] = {d.colour.r, d.colour.g, d.colour.b};
            for (int i = 0; i < 3; ++i)
                p[i] = to_byte((static_cast<float>(p[i]) * a * (1.0f - c) + c * col[i]) / div);
            p[3] = to_byte(A * 255.0f);
        }
    }
}

Rgb badge(std::uint8_t look) noexcept {
    switch (look) {
        case 1:
            return {74, 222, 128};
        case 2:
            return {41, 129, 224};
        case 3:
            return {143, 134, 240};
        case 4:
            return {211, 141, 20};
        default:
            return {237, 70, 45};
    }
}

}  // namespace

// Order matters, as later discs cover earlier ones: radius 11 over 13 leaves a dark rim of 2. Look
// 0 is grey, and only looks 1 to 5 get a badge.
Icon paint_icon(std::uint8_t look) noexcept {
    Icon px{};
    composite(px, {14, 15, 169, kInk});
    composite(px, {14, 15, 121, look == 0 ? Rgb{154, 156, 168} : Rgb{139, 147, 255}});
    composite(px, {10, 13, 4, kInk});
    composite(px, {18, 13, 4, kInk});
    if (look >= 1 && look <= 5) {
        composite(px, {25, 25, 49, kInk});
        composite(px, {25, 25, 30.25f, badge(look)});
    }
    return px;
}

// Painted once, on the first call. Looks above 6 share entry 6, which has no badge.
Icon const& cached_icon(std::uint8_t look) noexcept {
    static std::array<Icon, 7> const cache = [] {
        std::array<Icon, 7> c{};
        for (std::uint8_t i = 0; i < 7; ++i) c[i] = paint_icon(i);
        return c;
    }();
    return cache[std::min<std::uint8_t>(look, 6)];
}

// Moves alpha to the front of each pixel: 10, 20, 30, 255 becomes 255, 10, 20, 30.
Icon to_argb32(Icon const& rgba) noexcept {
    Icon out{};
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

}  // namespace mrm::shell::tray
