/*
 * Deflates text with zlib and wraps it in base64, and reverses this under a cap on the output
 * size. Both directions run the same loop: feed hands over more input once zlib has used up the
 * last slice, zlib fills a stack buffer, and the filled part is appended until the code is no
 * longer Z_OK. Only Z_STREAM_END counts as success; other codes become exceptions, thrown after
 * the zlib state is released.
 */
#include "ledger/compression.h"

#include "ledger/base64.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace {

constexpr std::size_t kChunk = 32768;

std::string zlibFailure(const char* what, int code, const char* message) {
    return std::string("Exception during zlib ") + what + ": (" + std::to_string(code) + ") " +
           (message != nullptr ? message : "");
}

// zlib counts input in uInt; inputs beyond that are fed in slices.
void feed(z_stream& zs, const unsigned char*& next, std::size_t& remaining) {
    // Refilling before avail_in reaches zero would overwrite next_in and lose the bytes zlib has
    // not read yet.
    if (zs.avail_in == 0 && remaining > 0) {
        const std::size_t slice = std::min<std::size_t>(remaining, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(next);
        zs.avail_in = static_cast<uInt>(slice);
        next += slice;
        remaining -= slice;
    }
}

}  // namespace

std::string CCompression::compress_string(const std::string& input) {
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("deflateInit failed while compressing.");

    const unsigned char* next = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t remaining = input.size();
    std::vector<unsigned char> out;
    // Only a first guess, capped at 1 MiB; the vector grows when the stream turns out longer.
    out.reserve(std::min<std::size_t>(input.size() / 2 + 64, 1 << 20));
    unsigned char buffer[kChunk];
    int ret;
    do {
        feed(zs, next, remaining);
        zs.next_out = buffer;
        zs.avail_out = kChunk;
        // Z_FINISH has to wait until the last slice is handed over, as zlib takes no new input
        // after it. From then on Z_OK means the buffer was too small and another round is due.
        ret = deflate(&zs, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (kChunk - zs.avail_out));
    } while (ret == Z_OK);

    const std::string failure = zlibFailure("compression", ret, zs.msg);
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) throw std::runtime_error(failure);
    // base64_encode counts in unsigned int: encode in slices of whole
    // three-byte groups, whose concatenation is the encoding of the whole.
    constexpr std::size_t kSlice = UINT_MAX / 3 * 3;
    std::string encoded;
    encoded.reserve((out.size() + 2) / 3 * 4);
    // Only the last slice can end in a partial group, so padding appears nowhere but at the end.
    for (std::size_t at = 0; at < out.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, out.size() - at);
        encoded += base64_encode(out.data() + at, static_cast<unsigned int>(n));
    }
    return encoded;
}

std::string CCompression::decompress_string(const std::string& encoded, std::size_t limit) {
    const std::vector<unsigned char> bytes = base64_decode(encoded);

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed while decompressing.");

    const unsigned char* next = bytes.data();
    std::size_t remaining = bytes.size();
    std::string out;
    unsigned char buffer[kChunk];
    int ret;
    do {
        feed(zs, next, remaining);
        // Never more than one byte past the limit: that byte tells that the
        // stream goes on beyond it.
        const std::size_t room = limit - out.size();
        // With limit 10 and nothing out yet, ask is 11: a 10-byte text ends with one byte unused,
        // a longer one fills it and fails the check below. The subtraction cannot wrap, since an
        // output past limit has already thrown.
        const std::size_t ask = room < kChunk ? room + 1 : kChunk;
        zs.next_out = buffer;
        zs.avail_out = static_cast<uInt>(ask);
        // Once a cut stream or an empty text has no input left, this returns Z_BUF_ERROR, which
        // ends the loop as a failure. Bytes after the end of a complete stream are ignored.
        ret = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), ask - zs.avail_out);
        if (out.size() > limit) {
            inflateEnd(&zs);
            throw std::runtime_error("Exception during zlib decompression: output is larger than " +
                                     std::to_string(limit) + " bytes");
        }
    } while (ret == Z_OK);

    const std::string failure = zlibFailure("decompression", ret, zs.msg);
    inflateEnd(&zs);
    if (ret != Z_STREAM_END) throw std::runtime_error(failure);
    return out;
}

std::string CCompression::string_compress_encode(const std::string&) { return std::string(); }

std::string CCompression::string_decompress_decode(const std::string&) { return std::string(); }
