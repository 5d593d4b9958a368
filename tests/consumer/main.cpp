// A host program built against the installed package only.
#include <Kestrove/Kestrove.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Takes the output path as its one argument; exits with 2 without it, 1 when a check fails and 0
// otherwise.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Kestrove::MMCQ palette;
    palette.AddEntry(10, 20, 30);
    palette.CreatePalette(255);
    if (palette.Palette().size() != 255) return 1;

    std::vector<unsigned char> frame(8 * 8 * 4, 0x80);
    Kestrove::Writer writer(argv[1], 8, 8, 4, 10.0, true, 0);
    if (!writer.WriteFrame(frame.data(), 8 * 4)) return 1;
    writer.Finalize();
    // Asked after Finalize, so that an error raised there counts too.
    if (writer.WasError()) return 1;
    std::printf("%s", reinterpret_cast<const char*>(KestroveVersionString));
    return KestroveVersionNumber == 1.0 ? 0 : 1;
}
