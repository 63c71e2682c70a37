/*
 * Turns a rectangle of the virtual screen into a B,G,R,X image and tells which monitor holds the
 * pointer. Each public call opens its own X connection, so the monitor layout is read afresh. A
 * capture fixes its geometry in plan_capture, allocates a zeroed image of the full size asked for,
 * then fetches the part on the root window in bands of rows that convert_rows writes at their
 * offset. nearest_monitor answers in the coordinates that capture_screen accepts, so both count
 * from the first entry of the same primary-first monitor list.
 */
#include "native/linux/x11_screen_capture.h"

#include <fmt/format.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/variant_move_warning.h"
#include "native/linux/x11_connection.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native {

namespace {

NativeError screenshot_failure(std::string_view step) {
  return NativeError::screen(std::string(step));
}

// xcb leaves the error null when the connection broke before an answer came, hence the "no reply"
// text.
std::string x_error_text(const xcb_generic_error_t* e) {
  return e ? fmt::format("X error {}", e->error_code) : std::string("no reply");
}

// The monitors RandR reports (the primary first), in root coordinates; empty without RandR.
std::vector<RootRect> randr_monitors(x11::Connection& x) {
  std::vector<RootRect> out;
  // Presence is checked before any RandR request, because xcb shuts the connection down when a
  // request names an extension the server lacks. The data belongs to the connection and must not
  // be freed.
  const auto* ext = xcb_get_extension_data(x.get(), &xcb_randr_id);
  if (!ext || !ext->present) return out;
  x11::Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr));
  // The monitor list request exists from RandR 1.5 on; 1.4 gives an empty list, and so does a
  // failed version query.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return out;
  // The last argument, 1, asks for active monitors only.
  x11::Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr));
  if (!monitors) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const RootRect r{it.data->x, it.data->y, it.data->width, it.data->height};
    // Callers take front() as the origin of virtual coordinates, so the primary is moved there;
    // the others keep the server's order. With no monitor flagged primary, the first one listed
    // becomes the origin.
    if (it.data->primary)
      out.insert(out.begin(), r);
    else
      out.push_back(r);
  }
  return out;
}

// The size comes from the data the server sent at connection time, so a connection kept open would
// not see a later resize.
RootRect root_rect(const x11::Connection& x) {
  return {0, 0, x.screen().width_in_pixels, x.screen().height_in_pixels};
}

// The primary monitor, in root coordinates: the origin of virtual coordinates and the default capture area.
RootRect primary_monitor(x11::Connection& x) {
  auto monitors = randr_monitors(x);
  return monitors.empty() ? root_rect(x) : monitors.front();
}

// The result points into the connection's setup data and is valid only while that connection
// lives.
const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return v.data;
    }
  }
  return nullptr;
}

const xcb_format_t* find_format(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data;
  }
  return nullptr;
}

// One colour channel of `pixel` through `mask`, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // A zero mask has no lowest bit to count and would also make the divisor below zero.
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  // Adding half of max rounds to nearest. For mask 0xf800 the shift is 11 and max is 31, so a
  // value of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) * 255 + max / 2) / max);
}

struct ImageLayout {
  unsigned bits_per_pixel = 0;
  std::size_t stride = 0;
  bool lsb_first = true;
  const xcb_visualtype_t* visual = nullptr;
};

// Assembles whole bytes, so bits_per_pixel must be a multiple of 8 and at most 32; capture_screen
// checks this first. The bytes 12 34 (hex) of a 16-bit pixel read as 0x3412 with lsb_first, else
// as 0x1234.
std::uint32_t read_pixel(const std::uint8_t* p, const ImageLayout& layout) {
  const unsigned bytes = layout.bits_per_pixel / 8;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned shift = layout.lsb_first ? 8 * i : 8 * (bytes - 1 - i);
    v |= static_cast<std::uint32_t>(p[i]) << shift;
  }
  return v;
}

// Copies `rows` rows of `cols` pixels from an image into the B,G,R,X buffer at (dx, dy).
void convert_rows(const std::uint8_t* data, const ImageLayout& layout, std::size_t cols, std::size_t rows,
                  Screenshot& shot, std::size_t dx, std::size_t dy) {
  const std::size_t out_stride = static_cast<std::size_t>(shot.width) * 4;
  const auto* v = layout.visual;
  // With these masks and this byte order a pixel already lies in memory as blue, green, red, so a
  // row can be copied whole. The fourth byte is then whatever the server sent, while the slower
  // path writes 0.
  const bool direct = v && v->_class == XCB_VISUAL_CLASS_TRUE_COLOR && layout.bits_per_pixel == 32 &&
                      layout.lsb_first && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
                      v->blue_mask == 0xff;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = data + y * layout.stride;
    // No bounds are checked here: the caller must keep dx + cols within the width and dy + rows
    // within the height.
    std::uint8_t* out = shot.pixels.data() + (dy + y) * out_stride + dx * 4;
    if (direct) {
      std::memcpy(out, in, cols * 4);
      continue;
    }
    const std::size_t bytes = layout.bits_per_pixel / 8;
    for (std::size_t x = 0; x < cols; ++x) {
      const std::uint32_t pixel = read_pixel(in + x * bytes, layout);
      // Without a visual the masks are unknown and the pixel comes out black.
      out[x * 4] = v ? channel(pixel, v->blue_mask) : 0;
      out[x * 4 + 1] = v ? channel(pixel, v->green_mask) : 0;
      out[x * 4 + 2] = v ? channel(pixel, v->red_mask) : 0;
      out[x * 4 + 3] = 0;
    }
  }
}

}  // namespace

CapturePlan plan_capture(const RootRect& primary, const RootRect& root, std::optional<ScreenRect> area) {
  CapturePlan plan;
  // An area is relative to the primary monitor: with the primary at x 1920, an area at x -100
  // starts at root x 1820.
  plan.wanted = area ? RootRect{primary.x + area->x, primary.y + area->y, area->width, area->height} : primary;
  const RootRect& w = plan.wanted;
  const std::int64_t left = std::max(w.x, root.x), top = std::max(w.y, root.y);
  const std::int64_t right = std::min(w.x + w.width, root.x + root.width);
  const std::int64_t bottom = std::min(w.y + w.height, root.y + root.height);
  // Right and bottom are exclusive. Wanted x -50, width 200 on a root 1920 wide gives left 0 and
  // right 150, so on_root is 150 wide. Without overlap on_root keeps its zeros, which
  // capture_screen tests for.
  if (left < right && top < bottom) plan.on_root = {left, top, right - left, bottom - top};
  return plan;
}

std::optional<ScreenRect> nearest_monitor(const std::vector<RootRect>& monitors, std::int64_t px, std::int64_t py) {
  if (monitors.empty()) return std::nullopt;
  const RootRect& origin = monitors.front();
  const RootRect* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& m : monitors) {
    // The distance to the nearest pixel column inside the monitor, 0 when within it. For a monitor
    // at 0 of width 1920 the last column is 1919, so px 1920 is 1 away.
    const std::int64_t dx = px < m.x ? m.x - px : (px >= m.x + m.width ? px - (m.x + m.width - 1) : 0);
    const std::int64_t dy = py < m.y ? m.y - py : (py >= m.y + m.height ? py - (m.y + m.height - 1) : 0);
    const std::int64_t distance = dx * dx + dy * dy;
    // The strict comparison leaves a tie with the earlier monitor, so mirrored monitors that both
    // hold the pointer resolve to the first in the list.
    if (!best || distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  // Coordinates are negative for a monitor to the left of or above the primary.
  return ScreenRect{static_cast<std::int32_t>(best->x - origin.x), static_cast<std::int32_t>(best->y - origin.y),
                    static_cast<std::int32_t>(best->width), static_cast<std::int32_t>(best->height)};
}

std::expected<Screenshot, NativeError> X11ScreenCapture::capture_screen(std::optional<ScreenRect> area) {
  if (area && (area->width <= 0 || area->height <= 0)) return std::unexpected(screenshot_failure("no screen"));
  x11::Connection x;
  if (!x.ok()) return std::unexpected(screenshot_failure(fmt::format("xcb_connect: {}", x.failure())));

  const CapturePlan plan = plan_capture(primary_monitor(x), root_rect(x), area);
  const RootRect& want = plan.wanted;
  // The image keeps its sides as 32-bit integers. This check also keeps the byte count below from
  // overflowing, as two sides of at most 2^31 - 1 times 4 stay under 2^64.
  if (want.width <= 0 || want.height <= 0 || want.width > std::numeric_limits<std::int32_t>::max() ||
      want.height > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(screenshot_failure("no screen"));

  Screenshot shot;
  shot.width = static_cast<std::int32_t>(want.width);
  shot.height = static_cast<std::int32_t>(want.height);
  const std::uint64_t size = static_cast<std::uint64_t>(want.width) * static_cast<std::uint64_t>(want.height) * 4;
  if (size > shot.pixels.max_size()) return std::unexpected(screenshot_failure("the image is too large"));
  try {
    shot.pixels.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(screenshot_failure("the image is too large"));
  }
  if (plan.on_root.width <= 0 || plan.on_root.height <= 0) return shot;  // nothing of it on the screen
  const std::int64_t left = plan.on_root.x, top = plan.on_root.y;
  const auto cols = static_cast<std::size_t>(plan.on_root.width);
  const auto rows = static_cast<std::size_t>(plan.on_root.height);

  const std::uint8_t depth = x.screen().root_depth;
  const xcb_format_t* format = find_format(xcb_get_setup(x.get()), depth);
  // read_pixel joins whole bytes into 32 bits, so formats packing several pixels in a byte are
  // refused.
  if (!format || format->bits_per_pixel % 8 != 0 || format->bits_per_pixel == 0 || format->bits_per_pixel > 32)
    return std::unexpected(screenshot_failure(fmt::format("no pixel format for depth {}", depth)));
  ImageLayout layout;
  layout.bits_per_pixel = format->bits_per_pixel;
  const std::size_t pad = format->scanline_pad ? format->scanline_pad : 8;
  // Rows are padded to a multiple of pad bits: 3 pixels of 24 bits are 72 bits, rounded up to 96
  // with a pad of 32, so the stride is 12 bytes.
  layout.stride = (cols * layout.bits_per_pixel + pad - 1) / pad * pad / 8;
  layout.lsb_first = xcb_get_setup(x.get())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  layout.visual = find_visual(x.screen(), x.screen().root_visual);

  // One GetImage per band of rows, each reply well inside the largest X reply.
  const std::size_t band = std::max<std::size_t>(1, (std::size_t{64} << 20) / std::max<std::size_t>(1, layout.stride));
  // A band is as many rows as fit in 64 MiB, at least one. At a stride of 7680 bytes that is 8738
  // rows, so a 1080-row screen takes a single request.
  for (std::size_t y = 0; y < rows; y += band) {
    const std::size_t n = std::min(band, rows - y);
    auto cookie = xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(left),
                                static_cast<std::int16_t>(top + static_cast<std::int64_t>(y)),
                                static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(n), ~0u);
    xcb_generic_error_t* error = nullptr;
    x11::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(x.get(), cookie, &error));
    // Owns the error for the rest of the pass; the message below still reads it through the raw
    // pointer.
    x11::Reply<xcb_generic_error_t> owned_error(error);
    if (!image) return std::unexpected(screenshot_failure(fmt::format("GetImage: {}", x_error_text(error))));
    // convert_rows reads n full strides without checking, so a shorter reply must stop here. Bands
    // already converted are dropped with the image.
    if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < layout.stride * n)
      return std::unexpected(screenshot_failure("GetImage: short reply"));
    // The offsets are how far the clipped part starts inside the image: want.x -50 and left 0 put
    // the first pixel in column 50. They can't be negative, since clipping only moves left and top
    // forward.
    convert_rows(xcb_get_image_data(image.get()), layout, cols, n, shot, static_cast<std::size_t>(left - want.x),
                 static_cast<std::size_t>(top - want.y) + y);
  }
  return shot;
}

std::optional<ScreenRect> X11ScreenCapture::monitor_at_pointer() {
  x11::Connection x;
  if (!x.ok()) return std::nullopt;
  x11::Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr));
  // With the pointer on another X screen its position doesn't relate to this root's monitors, so
  // there is no answer.
  if (!pointer || !pointer->same_screen) return std::nullopt;
  auto monitors = randr_monitors(x);
  // Without a monitor list the whole root serves as one monitor, matching the fallback in
  // primary_monitor.
  if (monitors.empty()) monitors.push_back(root_rect(x));
  return nearest_monitor(monitors, pointer->root_x, pointer->root_y);
}

}  // namespace brunq::native

BRUNQ_SILENCE_VARIANT_MOVE_END
