/*
 * Cuts a path into root name, folder and final component, then swaps the extension of that
 * component. The helpers build on each other: the root name's length bounds the relative part,
 * which in turn bounds the search for the final component and its parent folder.
 * changeFileExtension() first rewrites a data set name into an ordinary path, so both kinds of
 * name end in the same extension step.
 */
#include "data/file_name.h"

#include "logging/log.h"

namespace strell {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the root name at the start of a path ("C:", "\\server", "\\?").
size_t rootNameLength(const std::string& p) {
    const size_t n = p.size();
    if (n < 2) return 0;
    if (isAsciiLetter(p[0]) && p[1] == ':') return 2;
    if (!isSeparator(p[0])) return 0;
    if (n >= 4 && isSeparator(p[3]) && (n == 4 || !isSeparator(p[4])) &&
        ((isSeparator(p[1]) && (p[2] == '?' || p[2] == '.')) || (p[1] == '?' && p[2] == '?'))) {
        return 3;
    }
    if (n >= 3 && isSeparator(p[1]) && !isSeparator(p[2])) {
        size_t end = 2;
        while (end < n && !isSeparator(p[end])) ++end;
        // For "\\server\share" this is 8, so the share name belongs to the relative part.
        return end;
    }
    return 0;
}

// Where the relative part starts: after the root name and root directory.
size_t relativeStart(const std::string& p) {
    size_t i = rootNameLength(p);
    while (i < p.size() && isSeparator(p[i])) ++i;
    return i;
}

// Where the final component starts.
size_t finalComponentStart(const std::string& p) {
    // "C:\a\b.txt" gives 5. A path that ends in a separator gives its own size, which means an
    // empty final component.
    const size_t rel = relativeStart(p);
    size_t start = rel;
    for (size_t i = rel; i < p.size(); ++i) {
        if (isSeparator(p[i])) start = i + 1;
    }
    return start;
}

// The base of a component: the part before its first ':' (stream mark).
std::string componentBase(const std::string& component) {
    return component.substr(0, component.find(':'));
}

// Offset of the extension inside a base, or npos when it has none.
size_t extensionOffset(const std::string& base) {
    // "a.b.c" gives 3 and "a." gives 1, while ".cfg" has no extension because its only dot comes
    // first.
    if (base.size() <= 1 || base == "..") return std::string::npos;
    if (base.back() == '.') return base.size() - 1;
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string::npos;
    return dot;
}

std::string stemOf(const std::string& component) {
    std::string base = componentBase(component);
    const size_t ext = extensionOffset(base);
    return ext == std::string::npos ? base : base.substr(0, ext);
}

// Trailing separators are dropped, but never those of the root: "C:\a\b" gives "C:\a", while
// "C:\a" gives "C:\".
std::string parentDirectory(const std::string& p) {
    const size_t keepAtLeast = relativeStart(p);
    size_t end = finalComponentStart(p);
    while (end > keepAtLeast && isSeparator(p[end - 1])) --end;
    return p.substr(0, end);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // A bare drive such as "C:" gets no separator, since adding one would turn a path relative to
    // the drive's current folder into one at its root.
    if (dir.size() == 2 && rootNameLength(dir) == 2) return dir + name;
    // A POSIX-style folder keeps its own separator; otherwise Windows' one.
    const bool posix = dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos;
    std::string joined = dir;
    if (!isSeparator(joined.back())) joined += posix ? '/' : '\\';
    return joined + name;
}

}  // namespace

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // An empty delimiter would match at the same place forever, so the text is returned as one
    // piece.
    if (!delimiter.empty()) {
        for (size_t hit = text.find(delimiter); hit != std::string::npos;
             hit = text.find(delimiter, start)) {
            pieces.push_back(text.substr(start, hit - start));
            start = hit + delimiter.size();
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool parseH5Name(const std::string& name, std::string& file, std::string& group, std::string& key) {
    // An ordinary path such as "C:\a.txt" has only two pieces and is therefore not taken for a
    // data set name.
    const std::vector<std::string> pieces = splitString(name, ":");
    if (pieces.size() == 3) {
        file = pieces[0];
        group = pieces[1];
        key = pieces[2];
        return true;
    }
    if (pieces.size() == 4) {
        file = pieces[0] + ":" + pieces[1];
        group = pieces[2];
        key = pieces[3];
        return true;
    }
    return false;
}

std::optional<std::string> changeFileExtension(const std::string& file, const std::string& extension) {
    if (file.empty() || extension.empty()) {
        STRELL_LOG_WARNING << "File and extension should not be empty";
        return std::nullopt;
    }
    std::string path = file;
    std::string h5File, group, key;
    if (parseH5Name(file, h5File, group, key)) {
        std::string stem = stemOf(h5File.substr(finalComponentStart(h5File)));
        // "C:\d\run_out.h5:g:k" has the stem "run_out", which is cut to "run" and leads to the
        // path "C:\d\run-k_0". The size test keeps the unsigned subtraction from wrapping for
        // short stems.
        if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, "_out") == 0) stem.resize(stem.size() - 4);
        path = joinPath(parentDirectory(h5File), stem + "-" + key + "_0");
    }
    // The offset is taken only now because path may have been replaced above.
    const size_t componentStart = finalComponentStart(path);
    const std::string component = path.substr(componentStart);
    const std::string base = componentBase(component);
    const size_t ext = extensionOffset(base);
    if (ext != std::string::npos) {
        // Cutting at the extension also removes any stream mark behind it: "data.txt:s" becomes
        // "data".
        path.resize(componentStart + ext);
    } else if (base.size() < component.size()) {
        // Without an extension the stream mark still has to go, or the new extension would be
        // added to the stream's name: "ab:s" becomes "ab".
        path.resize(componentStart + base.size());
    }
    // "csv" and ".csv" give the same result. Reading the first character relies on the check for
    // an empty extension at the top.
    if (extension[0] != '.') path += '.';
    path += extension;
    return path;
}

}  // namespace strell
