// Where a point of a frameless window lies: an edge or corner that sizes it, or the page.
// The codes are the window-edge codes that web messages and the hit test share.
#pragma once

#include <optional>
#include <string_view>

namespace ostrel {

enum class HitCode : int {
    Client = 1,
    Left = 10,
    Right = 11,
    Top = 12,
    TopLeft = 13,
    TopRight = 14,
    Bottom = 15,
    BottomLeft = 16,
    BottomRight = 17,
};

// The sizing border, in pixels, not scaled.
inline constexpr int kResizeBorder = 8;

// `dx`, `dy`: the point relative to the window's top-left corner; `width`, `height`: its size.
HitCode hitTest(int dx, int dy, int width, int height);

// The edge named by a "resize:" argument ("left", "topright", ...; exact, lower case).
std::optional<HitCode> edgeNamed(std::string_view name);

}  // namespace ostrel
