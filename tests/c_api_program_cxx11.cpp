// The C interface's header in a C++11 host, with the strictest warnings: settings, a writer on
// a write function, and a refused frame.

#include <Kestrove/kestrove.h>

#include <cstdio>
#include <vector>

namespace {

int Discard(void*, const uint8_t*, size_t) { return 0; }

}  // namespace

int main() {
    kestrove_settings settings;
    if (kestrove_settings_init(&settings) != KESTROVE_OK) return 1;
    settings.width = 4;
    settings.height = 4;
    settings.pixel_format = KESTROVE_BGR;
    kestrove_writer* gif = nullptr;
    if (kestrove_writer_open_callback(&settings, Discard, nullptr, &gif) != KESTROVE_OK) return 1;
    std::vector<uint8_t> pixels(4 * 4 * 3, 0x80);
    const bool ok = kestrove_writer_add_frame(gif, pixels.data(), 12) == KESTROVE_OK &&
                    kestrove_writer_add_frame(gif, pixels.data(), 11) == KESTROVE_INVALID_ARGUMENT &&
                    kestrove_writer_frame_count(gif) == 1;
    if (kestrove_writer_finish(gif) != KESTROVE_OK || !ok) {
        std::fprintf(stderr, "failed: %s\n", kestrove_last_error());
        return 1;
    }
    return 0;
}
