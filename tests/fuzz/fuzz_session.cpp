// Feeds arbitrary session files to the session reader under the sanitizers. The input is the file's
// body; the harness adds the checksum line, so the fuzzer spends its time in the parser and the
// consistency checks rather than on the checksum. A session the reader accepts must write back and
// read back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/scan/scan_session.h"

using namespace quarrix;

namespace {

std::string scratch(const char* tag) {
    return "/tmp/quarrix-fuzz-session-" + std::to_string(::getpid()) + tag;
}

bool writeText(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string path = scratch("-in");
    if (!writeText(path, body + "checksum " + sessionChecksum(body) + "\nend\n")) return 0;
    ScanSession s;
    std::string error;
    if (readSession(path, s, error) == SessionRead::Ok) {
        const std::string again = scratch("-out");
        if (!writeSession(again, s, error)) std::abort();
        ScanSession back;
        if (readSession(again, back, error) != SessionRead::Ok || !sessionMismatch(back, s).empty() ||
            back.files != s.files || !(back.reached == s.reached))
            std::abort();
        ::unlink(again.c_str());
    }
    ::unlink(path.c_str());
    return 0;
}
