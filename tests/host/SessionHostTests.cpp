// KelvoraSessionHost, run as the end-to-end tests run it, against a fake
// Bridge and the test's own audio port: its lines name the plug-in's packets
// (the tone stops and starts at the sequences its action lines give), and
// the positions the plug-in reports lie on the timeline those lines describe.
#include "host/ProvenFakeBridge.h"
#include "support/UdpReceiver.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <map>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockFrames = 512; // the session host's default: 480 + 32 frames, two packets a block

struct PrintedLine
{
    std::uint32_t sequence;
    bool playing;
    double seconds;
    juce::String action;
};

bool isSilent(const ReceivedPacket& packet)
{
    return std::all_of(packet.left.begin(), packet.left.end(), [](float s) { return juce::exactlyEqual(s, 0.0f); });
}
} // namespace

TEST(SessionHost, ItsLinesNameThePluginsPacketsAndTheReportedPositionsFollowThem)
{
    UdpReceiver receiver;
    ASSERT_TRUE(receiver.isBound());
    ProvenFakeBridge proven(receiver.port());
    auto& bridge = proven.bridge;
    bridge.setStatusReply(200, R"({"state":"connected","link":"https://listen.example/s/session","transport":"pcm-wss","version":"0.3.0"})");

    juce::ChildProcess session;
    ASSERT_TRUE(session.start(juce::StringArray { KELVORA_SESSION_HOST, "--script", "stop 300ms; play 1s; stop 300ms; locate 30s; play 1s" },
                              juce::ChildProcess::wantStdOut));

    // Every packet, until the session has ended and its last ones are in.
    std::map<std::uint32_t, ReceivedPacket> packets;
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (const auto datagram = receiver.receive(200))
        {
            const auto packet = parsePacket(*datagram);
            packets[packet.sequence] = packet;
        }
        else if (! session.isRunning())
            break;
    }
    ASSERT_FALSE(session.isRunning()) << "the session never ended";
    EXPECT_EQ(session.getExitCode(), 0u);

    std::vector<PrintedLine> lines;
    for (const auto& text : juce::StringArray::fromLines(session.readAllProcessOutput()))
    {
        if (text.isEmpty())
            continue;
        const auto line = juce::JSON::parse(text);
        ASSERT_TRUE(line.isObject()) << text;
        lines.push_back({ static_cast<std::uint32_t>(static_cast<juce::int64>(line["sequence"])), static_cast<bool>(line["playing"]),
                          static_cast<double>(line["seconds"]), line.getProperty("action", {}).toString() });
    }

    std::vector<PrintedLine> actions;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(actions), [](const auto& l) { return l.action.isNotEmpty(); });
    ASSERT_EQ(actions.size(), 5u);
    const juce::StringArray names { "stop", "play", "stop", "locate", "play" };
    for (std::size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ(actions[i].action, names[static_cast<int>(i)]) << i;
    EXPECT_DOUBLE_EQ(actions[3].seconds, 30.0);

    // Block n began packet 2n, of 480 frames, and the packet after it had the other 32.
    ASSERT_GT(packets.size(), 100u);
    for (const auto& [sequence, packet] : packets)
        ASSERT_EQ(packet.frameCount, sequence % 2 == 0 ? 480u : 32u) << sequence;

    // The tone sounds from the first "play" line's packet and stops at the "stop" line's.
    const auto packetAt = [&](std::uint32_t sequence) -> const ReceivedPacket*
    {
        const auto found = packets.find(sequence);
        return found == packets.end() ? nullptr : &found->second;
    };
    for (const auto& [sequence, silent] : { std::pair { actions[1].sequence - 2, true }, std::pair { actions[1].sequence, false },
                                            std::pair { actions[2].sequence - 2, false }, std::pair { actions[2].sequence, true } })
    {
        const auto* packet = packetAt(sequence);
        ASSERT_NE(packet, nullptr) << "packet " << sequence << " never arrived";
        EXPECT_EQ(isSilent(*packet), silent) << "packet " << sequence;
    }

    // Each reported position lies where the latest line before its sequence
    // puts it: no action came between them, so the transport stood still or
    // played on, 512 frames for every two packets.
    int reports = 0;
    std::uint32_t mostJumps = 0;
    for (const auto& post : bridge.posts())
    {
        const auto playhead = juce::JSON::parse(juce::String::fromUTF8(post.body.data(), static_cast<int>(post.body.size()))).getProperty("playhead", {});
        if (! playhead.isObject())
            continue;
        const auto sequence = static_cast<std::uint32_t>(static_cast<juce::int64>(playhead["sequence"]));
        const auto before = std::find_if(lines.rbegin(), lines.rend(), [&](const auto& l) { return l.sequence <= sequence; });
        ASSERT_NE(before, lines.rend()) << sequence;
        const auto blocks = static_cast<double>((sequence - before->sequence) / 2);
        const auto expected = before->seconds + (before->playing ? blocks * blockFrames / sampleRate : 0.0);
        EXPECT_NEAR(static_cast<double>(playhead["seconds"]), expected, 1.0e-9) << "sequence " << sequence;
        EXPECT_EQ(static_cast<bool>(playhead["playing"]), before->playing) << "sequence " << sequence;
        mostJumps = std::max(mostJumps, static_cast<std::uint32_t>(static_cast<int>(playhead["jumps"])));
        ++reports;
    }
    EXPECT_GE(reports, 4) << "a report for every start, stop and locate";
    // A start, a stop, and a locate with a start in the same block, one
    // event; the first stop is where the transport began.
    EXPECT_EQ(mostJumps, 3u);
}
