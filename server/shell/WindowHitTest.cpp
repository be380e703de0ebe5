/*
 * Tells which resize edge or corner a point in a window belongs to, and which one a name stands
 * for. Both functions yield a HitCode, so a mouse press and a "resize:" message can lead to the
 * same drag.
 */
#include "server/shell/WindowHitTest.h"

namespace ostrel {

HitCode hitTest(int dx, int dy, int width, int height) {
    const bool top = dy < kResizeBorder;
    // With >= the strip is exactly kResizeBorder rows deep, as the last row is height - 1.
    const bool bottom = dy >= height - kResizeBorder;
    const bool left = dx < kResizeBorder;
    const bool right = dx >= width - kResizeBorder;
    // Corners come before edges, otherwise they could not be reached. In a window narrower than
    // two borders, left wins over right.
    if (top && left) return HitCode::TopLeft;
    if (top && right) return HitCode::TopRight;
    if (left) return bottom ? HitCode::BottomLeft : HitCode::Left;
    if (right) return bottom ? HitCode::BottomRight : HitCode::Right;
    if (top) return HitCode::Top;
    if (bottom) return HitCode::Bottom;
    return HitCode::Client;
}

std::optional<HitCode> edgeNamed(std::string_view name) {
    struct Entry {
        std::string_view name;
        HitCode code;
    };
    static constexpr Entry kEdges[] = {
        {"left", HitCode::Left},           {"right", HitCode::Right},
        {"top", HitCode::Top},             {"bottom", HitCode::Bottom},
        {"topleft", HitCode::TopLeft},     {"topright", HitCode::TopRight},
        {"bottomleft", HitCode::BottomLeft}, {"bottomright", HitCode::BottomRight},
    };
    // Names must match exactly, in lower case; an empty or unknown name gives no edge.
    for (const Entry& e : kEdges)
        if (e.name == name) return e.code;
    return std::nullopt;
}

}  // namespace ostrel
