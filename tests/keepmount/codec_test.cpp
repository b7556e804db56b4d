// Base64 as the partition stores contents, and the cutting of a load text into records.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Base64Text.h"
#include "RecordText.h"

namespace {

TEST(Base64, EncodesAndDecodesTheStandardForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"Man is", "TWFuIGlz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBase64(c.first), c.second) << c.first;
        EXPECT_EQ(fromBase64(c.second), c.first) << c.second;
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string data(n, '\0');
        for (char& b : data) b = static_cast<char>(rng());
        std::string encoded = toBase64(data);
        EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(fromBase64(encoded), data) << n;
    }
}

TEST(Base64, DecodingIsTolerant) {
    const std::pair<std::string, std::string> cases[] = {
        {"QUJDRA", "ABC"},  // a final run of one to three characters is ignored
        {"QUI", ""},        // shorter than one group
        {"QQ=A", "A"},      // what follows the first pad character does not matter
        {"QUI=", "AB"},
        {"Q===", ""},  // a pad at position 1 leaves nothing
        {"====", ""},
        {"QQ==QUJD", ""},  // a pad in a group that is not the last ends everything
        {"QUJDQQ==", "ABCA"},
        {"QUJD\nQUJD", "ABC"},  // a line break ends the content where it stands
        {"QUJDQU\nD", "ABCA"},  // ... in the last group like a pad
        {"QUJD\r", "ABC"},
        {"QU\x80=", "A"},  // bytes from 0x80 up are not in the alphabet
        {"QUJD*UJD", "ABC"},
        {"QUJDQUJ*", "ABCAB"},  // the bad character ends the last group like a pad
    };
    for (const auto& c : cases) EXPECT_EQ(fromBase64(c.first), c.second) << c.first;
}

// Every byte value as the last character of "AAA?": the 64 of the alphabet give their
// index as the third byte, any other ends the content after two.
TEST(Base64, DecodesTheAlphabetAndNothingElse) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int inAlphabet = 0;
    for (int c = 0; c < 256; ++c) {
        const std::string decoded = fromBase64("AAA" + std::string(1, static_cast<char>(c)));
        const std::size_t index = alphabet.find(static_cast<char>(c));
        if (index == std::string::npos) {
            EXPECT_EQ(decoded, std::string(2, '\0')) << c;
        } else {
            ++inAlphabet;
            EXPECT_EQ(decoded, std::string("\0\0", 2) + static_cast<char>(index)) << c;
        }
    }
    EXPECT_EQ(inAlphabet, 64);
}

// Only text that encoding gives counts as the tree's own: anything else is kept as it is.
TEST(Base64, CanonicalIsExactlyWhatEncodingGives) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},      {"YQ==", true},      {"YWI=", true},  {"YWJj", true},  {"YWJjZA==", true},
        {"YQ", false},   {"YWJ", false},      {"YR==", false}, {"YWJ=", false}, {"Y===", false},
        {"====", false}, {"YQ==YQ==", false}, {"YQ=a", false}, {"YW J", false}, {"3.1-rc", false},
        {".", false},    {"YWJj\n", false},   {"-_Aa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64::isCanonical(c.first, std::strlen(c.first)), c.second)
            << '"' << c.first << '"';
    // Every encoding is canonical.
    for (std::size_t n = 0; n < 8; ++n) {
        const std::string text = toBase64(std::string(n, '\xA5'));
        EXPECT_TRUE(Base64::isCanonical(text.data(), text.size())) << text;
    }
}

// The daemon's reader of the load text: the same records whether the text arrives whole
// or a byte at a time.
TEST(LoadText, KeepsTheTreeLinesWithoutTheirPrefix) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"\n\n", {}},
        {"TEE_/x=", {"/x="}},
        {"TEE_/x=.\n", {"/x=."}},
        {"TEE_/x", {"/x"}},  // no "=": kept here, ignored when entered into the tree
        {"tee_/x=.\nTEE/x=.\nXTEE_/x=.\n TEE_/x=.", {}},  // case-sensitive, at the start only
        {"BOOT=1\nTEE_/a=YQ==\r\nTEE_/b=c=d", {"/a=YQ==\r", "/b=c=d"}},  // nothing trimmed
        {"TEE_", {""}},
        {"TE\nE_/x=.\nTEE_/y=.", {"/y=."}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.first.size() + 1, std::size_t{1}, std::size_t{3}}) {
            std::vector<std::string> records;
            recordtext::LoadTextReader reader([&](const std::string& r) { records.push_back(r); });
            for (std::size_t at = 0; at < c.first.size(); at += piece)
                reader.feed(c.first.data() + at, std::min(piece, c.first.size() - at));
            reader.finish();
            EXPECT_EQ(records, c.second) << c.first << " in pieces of " << piece;
        }
    }
}

}  // namespace
