// Which PNG files the inputs name: files, directories of PNGs and numbered patterns, in natural
// order (numbers by value) unless the order given is to be kept.

#include "sources/FrameSource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace kestrove_tool {

namespace {

// frame-2.png before frame-10.png: runs of digits compare by value, the rest byte by byte.
bool NaturallyBefore(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t iEnd = i, jEnd = j;
            while (iEnd < a.size() && std::isdigit(static_cast<unsigned char>(a[iEnd]))) ++iEnd;
            while (jEnd < b.size() && std::isdigit(static_cast<unsigned char>(b[jEnd]))) ++jEnd;
            std::string x = a.substr(i, iEnd - i), y = b.substr(j, jEnd - j);
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = iEnd;
            j = jEnd;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// A directory's pictures are told by their names: PNGs, and the still images of other formats
// that cameras and tools write (read through FFmpeg).
bool IsPicture(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* picture : {".png", ".jpg", ".jpeg", ".bmp", ".webp", ".tif", ".tiff"}) {
        if (extension == picture) return true;
    }
    return false;
}

std::vector<std::string> PngsIn(const std::string& directory) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file() && IsPicture(entry.path())) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end(), NaturallyBefore);
    return files;
}

// A printf-style number (%d, %04d) in a file name, as ffmpeg writes image sequences.
bool IsPattern(const std::string& input, size_t& at, size_t& length, int& width) {
    at = input.find('%');
    if (at == std::string::npos) return false;
    size_t i = at + 1;
    width = 0;
    while (i < input.size() && std::isdigit(static_cast<unsigned char>(input[i])))
        width = width * 10 + (input[i++] - '0');
    if (i >= input.size() || input[i] != 'd' || width > 9) return false;
    length = i + 1 - at;
    return true;
}

std::vector<std::string> Numbered(const std::string& pattern, size_t at, size_t length, int width) {
    const auto name = [&](int n) {
        char number[16];
        std::snprintf(number, sizeof number, "%0*d", width, n);
        return pattern.substr(0, at) + number + pattern.substr(at + length);
    };
    int first = 0;
    while (first <= 4 && !std::filesystem::exists(name(first))) ++first;  // 0 or 1, as a rule
    std::vector<std::string> files;
    for (int n = first; first <= 4 && std::filesystem::exists(name(n)); ++n) files.push_back(name(n));
    if (files.empty()) throw InputError(pattern + ": no files match (numbered from 0 to 4 on)");
    return files;
}

}  // namespace

std::vector<std::string> ExpandPngInputs(const std::vector<std::string>& inputs, bool sorted) {
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::error_code error;
        size_t at = 0, length = 0;
        int width = 0;
        if (std::filesystem::is_directory(input, error)) {
            const std::vector<std::string> inside = PngsIn(input);
            files.insert(files.end(), inside.begin(), inside.end());
        } else if (!std::filesystem::exists(input, error) && IsPattern(input, at, length, width)) {
            const std::vector<std::string> numbered = Numbered(input, at, length, width);
            files.insert(files.end(), numbered.begin(), numbered.end());
        } else {
            files.push_back(input);
        }
    }
    if (sorted) std::stable_sort(files.begin(), files.end(), NaturallyBefore);
    return files;
}

}  // namespace kestrove_tool
