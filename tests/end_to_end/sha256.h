// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4) and base64, for a test to compute on its own the
// hashes a Content-Security-Policy names, rather than trust the build's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace radiohost::testing {

// Pads the text, then folds each 64-byte block into eight running words. The digest is those words
// written out big-endian, so each call hashes its text in one pass and keeps no state between
// calls.
inline std::array<uint8_t, 32> Sha256(std::string_view text) {
    static constexpr std::array<uint32_t, 64> Rounds = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::array<uint32_t, 8> hash = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Rotates right. Every caller passes a count from 2 to 25, so the shift by 32 - by never
    // reaches 32, which would be undefined.
    const auto rotate = [](uint32_t word, int by) { return word >> by | word << (32 - by); };

    std::string padded(text);
    padded.push_back(static_cast<char>(0x80));
    // Adds zero bytes until eight short of a block boundary. A 55-byte text is 56 bytes after its
    // 0x80 and stops at once, while a 56-byte text goes on to 120, so the length always fits in
    // the last block.
    while (padded.size() % 64 != 56) {
        padded.push_back('\0');
    }
    // The length in bits, appended most significant byte first.
    const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) {
        padded.push_back(static_cast<char>(bits >> shift & 0xFF));
    }

    for (size_t block = 0; block < padded.size(); block += 64) {
        std::array<uint32_t, 64> words{};
        // Each of the first 16 words takes four bytes big-endian. Each byte is cast to uint8_t
        // first, so a char above 0x7F does not sign-extend into the word.
        for (size_t index = 0; index < 16; ++index) {
            for (size_t part = 0; part < 4; ++part) {
                words[index] =
                    words[index] << 8 | static_cast<uint8_t>(padded[block + index * 4 + part]);
            }
        }
        // The other 48 words mix earlier ones, and unsigned addition wraps modulo 2^32 as the
        // algorithm requires.
        for (size_t index = 16; index < 64; ++index) {
            const uint32_t low = rotate(words[index - 15], 7) ^ rotate(words[index - 15], 18) ^
                                 words[index - 15] >> 3;
            const uint32_t high = rotate(words[index - 2], 17) ^ rotate(words[index - 2], 19) ^
                                  words[index - 2] >> 10;
            words[index] = words[index - 16] + low + words[index - 7] + high;
        }
        std::array<uint32_t, 8> state = hash;
        for (size_t index = 0; index < 64; ++index) {
            // Copies the state, so the shifted state built below uses only values from before this
            // round.
            const auto [a, b, c, d, e, f, g, h] = state;
            const uint32_t sum1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
            const uint32_t choice = (e & f) ^ (~e & g);
            const uint32_t first = h + sum1 + choice + Rounds[index] + words[index];
            const uint32_t sum0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            state = {first + sum0 + majority, a, b, c, d + first, e, f, g};
        }
        // Each block's result is added into the running hash, which the next block starts from.
        for (size_t index = 0; index < 8; ++index) {
            hash[index] += state[index];
        }
    }
    std::array<uint8_t, 32> digest{};
    for (size_t index = 0; index < 32; ++index) {
        // Byte index comes from word index / 4, counting from its top byte: index 5 takes bits 23
        // to 16 of hash[1].
        digest[index] = static_cast<uint8_t>(hash[index / 4] >> (24 - 8 * (index % 4)));
    }
    return digest;
}

template <size_t Size>
std::string Base64(const std::array<uint8_t, Size> &bytes) {
    constexpr std::string_view Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each three bytes make four characters, and a short last group is padded with '='. For 32
    // bytes the last group starts at 30 and holds two bytes, giving 44 characters that end in one
    // '='.
    for (size_t index = 0; index < Size; index += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[index]) << 16;
        // A byte past the end counts as zero, so the group's low bits stay defined.
        group |= index + 1 < Size ? static_cast<uint32_t>(bytes[index + 1]) << 8 : 0U;
        group |= index + 2 < Size ? static_cast<uint32_t>(bytes[index + 2]) : 0U;
        text += Alphabet[group >> 18 & 63];
        text += Alphabet[group >> 12 & 63];
        text += index + 1 < Size ? Alphabet[group >> 6 & 63] : '=';
        text += index + 2 < Size ? Alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace radiohost::testing
