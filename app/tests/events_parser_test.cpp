/*
 * Checks the server-sent-events parser by feeding it raw byte streams and comparing the Event
 * values it returns. Each table case runs twice: once as a single push, and once one byte at a
 * time. That way no result may depend on where the input is split, and a further test cuts one
 * stream at every offset. The remaining tests drive a Parser past kMaxLineBytes or kMaxDataBytes.
 * They expect it to latch overflowed(), emit nothing more and keep held_bytes() within a small
 * multiple of those bounds.
 */
#include "events/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using events::Event;
using events::Parser;

// Feeds the whole stream in one push to a fresh parser. A trailing partial event stays buffered
// and is not returned.
std::vector<Event> whole(std::string_view s) {
    Parser p;
    return p.push(s);
}

// Feeds one byte per push, so every line ending, field separator and multi-byte character is split
// across calls. The events from all pushes are collected in order.
std::vector<Event> bytewise(std::string_view s) {
    Parser p;
    std::vector<Event> all;
    for (char c : s)
        for (auto& e : p.push(std::string_view(&c, 1))) all.push_back(std::move(e));
    return all;
}

// One table row. what labels the case for SCOPED_TRACE, stream is the raw input, and want lists
// the expected events as brace-initialised Event values: event type first, then data.
struct Case {
    const char* what;
    std::string stream;
    std::vector<Event> want;
};

TEST(EventsParser, Cases) {
    const std::string check = "\xE2\x9C\x93";  // U+2713, three bytes
    // The expectations pin several rules. The default type is message. A newline goes before a
    // data value only when data is already non-empty, so "" then "b" gives "b" while "a" then ""
    // gives "a\n". An event with a name dispatches even with empty data, but empty data with no
    // name dispatches nothing. Only \n ends a line, and carriage returns before it are dropped. An
    // empty event value resets the name.
    const Case cases[] = {
        {"event with empty data", "event: ping\n\n", {{"ping", ""}}},
        {"two data lines", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
        {"no space after colon", "data:x\n\n", {{"message", "x"}}},
        {"only one leading space is removed", "data:  x\n\n", {{"message", " x"}}},
        {"data without a colon", "data\n\n", {}},
        {"data without a colon after data", "data: a\ndata\n\n", {{"message", "a\n"}}},
        {"an empty data value leaves the data empty", "data:\ndata: b\n\n", {{"message", "b"}}},
        {"CRLF", "event: ready\r\n\r\n", {{"ready", ""}}},
        {"two carriage returns", "event: ready\r\r\n\r\n", {{"ready", ""}}},
        {"a lone carriage return does not end a line", "event: a\rb\n\n", {{"a\rb", ""}}},
        {"field names are case-sensitive", "Event: ready\nDATA: x\n\n", {}},
        {"id, retry and comments are ignored",
         ": keep-alive\nid: 7\nretry: 10\nevent: ready\nid: 8\n\n",
         {{"ready", ""}}},
        {"a comment alone dispatches nothing", ":\n\n", {}},
        {"empty lines alone dispatch nothing", "\n\n\r\n", {}},
        {"an empty event value clears the name", "event: a\nevent:\ndata: d\n\n", {{"message", "d"}}},
        {"the last event name wins", "event: a\nevent: b\n\n", {{"b", ""}}},
        {"value with colons", "data: {\"deviceId\":\"d:1\"}\n\n", {{"message", "{\"deviceId\":\"d:1\"}"}}},
        {"several events and a trailing partial one",
         "event: ready\ndata: {}\n\nevent: device.created\n\nevent: membership.updated\ndata: x",
         {{"ready", "{}"}, {"device.created", ""}}},
        {"multi-byte characters", "event: " + check + "\ndata: caf\xC3\xA9\n\n", {{check, "caf\xC3\xA9"}}},
        {"invalid UTF-8 becomes U+FFFD", "data: a\xFF" "b\xE2\x9C\n\n", {{"message", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
        {"the state carries over to the next event", "event: a\n\ndata: z\n\n", {{"a", ""}, {"message", "z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whole(c.stream), c.want);
        // The byte-wise result must match exactly, which proves partial lines and split UTF-8
        // sequences are carried across pushes.
        EXPECT_EQ(bytewise(c.stream), c.want) << "in 1-byte chunks";
    }
}

// Cuts run from 0 to size inclusive, so an empty first push and an empty second push are both
// covered. So are cuts inside CRLF pairs and inside multi-byte characters.
TEST(EventsParser, SplitsAnywhereGiveTheSameEvents) {
    const std::string stream =
        "event: ready\r\ndata: {\"deviceId\":\"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\"}\r\n\r\n"
        ": comment\n\nevent: device.revoked\ndata: {}\n\n";
    // The one-push result is the reference. The size check guards that it holds both events, and
    // the comment-only block adds none.
    const auto want = whole(stream);
    ASSERT_EQ(want.size(), 2u);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Parser p;
        auto got = p.push(std::string_view(stream).substr(0, cut));
        for (auto& e : p.push(std::string_view(stream).substr(cut))) got.push_back(std::move(e));
        EXPECT_EQ(got, want) << "cut at " << cut;
    }
}

// After one good event, 4096-byte pieces with no newline are pushed until overflow latches. The
// cap of four times the line bound ends the loop if it never does.
TEST(EventsParser, ALineOverItsBoundEndsTheStreamWithBoundedMemory) {
    Parser p;
    EXPECT_EQ(p.push("event: ready\n\n").size(), 1u);
    std::string piece(4096, 'x');
    size_t fed = 0;
    while (!p.overflowed() && fed < 4 * Parser::kMaxLineBytes) {
        EXPECT_TRUE(p.push(piece).empty());
        fed += piece.size();
        // While the partial line grows, the parser's buffer must stay under twice the sum of both
        // bounds.
        EXPECT_LT(p.held_bytes(), 2 * (Parser::kMaxLineBytes + Parser::kMaxDataBytes));
    }
    EXPECT_TRUE(p.overflowed());
    // Overflow must come within one piece past the bound: at most kMaxLineBytes + 4096 bytes are
    // fed.
    EXPECT_LE(fed, Parser::kMaxLineBytes + piece.size());
    EXPECT_LT(p.held_bytes(), 2 * Parser::kMaxLineBytes + 64);
    // Nothing more comes out of a broken stream, even a well-formed event.
    EXPECT_TRUE(p.push("\n\nevent: ready\n\n").empty());
}

// Each 1001-byte line is far under the line bound. With no blank line, though, the values pile up
// in the data buffer. The loop cap is four times the data bound counted in 1000-byte values.
TEST(EventsParser, DataOverItsBoundEndsTheStreamWithBoundedMemory) {
    Parser p;
    // Many short data lines, none over the line bound, add up past the data bound.
    std::string line = "data: " + std::string(1000, 'y') + "\n";
    size_t lines = 0;
    std::vector<Event> got;
    while (!p.overflowed() && lines < 4 * Parser::kMaxDataBytes / 1000) {
        for (auto& e : p.push(line)) got.push_back(std::move(e));
        ++lines;
    }
    EXPECT_TRUE(p.overflowed());
    // No blank line ever arrives, so no event may come out.
    EXPECT_TRUE(got.empty());
    // Overflow must latch within about two lines past the data bound, so lines * 1001 stays at
    // most kMaxDataBytes + 2002.
    EXPECT_LE(lines * 1001, Parser::kMaxDataBytes + 2002);
    EXPECT_LT(p.held_bytes(), 2 * Parser::kMaxDataBytes + 2 * Parser::kMaxLineBytes);
}

TEST(EventsParser, EventsBeforeTheOverflowInTheSameChunkAreKept) {
    Parser p;
    // The ready event is complete before the oversized run of z bytes, so push must still return
    // it while also setting overflowed().
    std::string chunk = "event: ready\n\n" + std::string(Parser::kMaxLineBytes + 1, 'z');
    auto got = p.push(chunk);
    EXPECT_EQ(got, (std::vector<Event>{{"ready", ""}}));
    EXPECT_TRUE(p.overflowed());
}

TEST(EventsParser, ALineExactlyAtTheBoundPasses) {
    Parser p;
    // "data: " is six bytes, so the line without its newline is exactly kMaxLineBytes long. The
    // bound is inclusive at that length.
    std::string value(Parser::kMaxLineBytes - 6, 'v');
    auto got = p.push("data: " + value + "\n\n");
    EXPECT_FALSE(p.overflowed());
    ASSERT_EQ(got.size(), 1u);
    // The single leading space is stripped, so data holds exactly the value.
    EXPECT_EQ(got[0].data.size(), value.size());
}

}  // namespace
