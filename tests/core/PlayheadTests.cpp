// The host's position as the processor takes it, block by block, from a play
// head the test sets: what is kept, what is left out, which blocks count as
// transport events; and the snapshot that carries it to the control loop,
// read by a real thread while the writer keeps publishing.
#include "bridge/ControlMessages.h"
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"
#include "support/FakePlayHead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace
{
using PositionInfo = juce::AudioPlayHead::PositionInfo;
constexpr int blockFrames = 512;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

class PlayheadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        processor->prepareToPlay(48000.0, blockFrames);
        processor->setPlayHead(&head);
    }

    void TearDown() override { processor->setPlayHead(nullptr); }

    // One block as the host plays it, with the play head at `info`.
    void play(const juce::Optional<PositionInfo>& info, int frames = blockFrames)
    {
        head.position = info;
        juce::AudioBuffer<float> block(2, frames);
        block.clear();
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
    }

    std::optional<PlayheadPosition> latest() const
    {
        std::optional<PlayheadPosition> position;
        EXPECT_TRUE(processor->playhead.tryRead(position));
        return position;
    }

    // The report's "playhead" member for the latest block, as the Bridge reads it.
    juce::var reportedPlayhead() const
    {
        const auto text = controlApi::reportText(false, 60.0f, false, "Channel", latest());
        return juce::JSON::parse(text).getProperty("playhead", {});
    }

    void setTransmit(bool on) { processor->parameters.getParameter(parameterIds::send)->setValueNotifyingHost(on ? 1.0f : 0.0f); }

    FakePlayHead head;
    std::unique_ptr<KelvoraProcessor> processor = std::make_unique<KelvoraProcessor>();
};

std::vector<juce::String> membersOf(const juce::var& object)
{
    std::vector<juce::String> names;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            names.push_back(property.name.toString());
    return names;
}
} // namespace

TEST_F(PlayheadTest, EveryValueTheHostGivesIsKeptWithTheBlocksSequence)
{
    auto info = FakePlayHead::inFourFour(96000, false); // 2 s: bar 2 of 4/4 at 120 bpm
    info.setIsLooping(true);
    info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 4.0, 12.0 });
    play(info);

    const auto reported = reportedPlayhead();
    const std::vector<juce::String> order { "sequence", "playing", "looping", "samples", "seconds", "sampleRate", "ppq", "barStartPpq",
                                            "bar", "bpm", "numerator", "denominator", "loopStartPpq", "loopEndPpq", "jumps" };
    EXPECT_EQ(membersOf(reported), order);
    EXPECT_EQ(static_cast<int>(reported["sequence"]), 0);
    EXPECT_FALSE(static_cast<bool>(reported["playing"]));
    EXPECT_TRUE(static_cast<bool>(reported["looping"]));
    EXPECT_EQ(static_cast<juce::int64>(reported["samples"]), 96000);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["seconds"]), 2.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["sampleRate"]), 48000.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["ppq"]), 4.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["barStartPpq"]), 4.0);
    EXPECT_EQ(static_cast<int>(reported["bar"]), 1);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["bpm"]), 120.0);
    EXPECT_EQ(static_cast<int>(reported["numerator"]), 4);
    EXPECT_EQ(static_cast<int>(reported["denominator"]), 4);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["loopStartPpq"]), 4.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(reported["loopEndPpq"]), 12.0);
    EXPECT_EQ(static_cast<int>(reported["jumps"]), 0);

    // Playing on with Transmit on: a 512-frame block makes two packets (480
    // and 32 frames), so the blocks that follow begin at sequences 0, 2, 4.
    setTransmit(true);
    for (std::uint32_t block = 0; block < 3; ++block)
    {
        play(FakePlayHead::inFourFour(96000 + blockFrames * static_cast<std::int64_t>(block), true));
        EXPECT_EQ(latest()->sequence, 2 * block) << block;
    }
    EXPECT_EQ(processor->packetSequence, 6u);

    // With Transmit off no packet is made: the next block's position names
    // the sequence the next packet will carry.
    setTransmit(false);
    play(FakePlayHead::inFourFour(96000 + 3 * blockFrames, true));
    play(FakePlayHead::inFourFour(96000 + 4 * blockFrames, true));
    EXPECT_EQ(latest()->sequence, 6u);
    EXPECT_EQ(latest()->jumps, 1u) << "the start";
}

TEST_F(PlayheadTest, WithoutAPositionFromTheHostTheReportHasNoPlayhead)
{
    // A host without a play head, then one whose play head has no position,
    // each after a block that had one.
    play(FakePlayHead::at(0, true));
    ASSERT_TRUE(latest().has_value());
    processor->setPlayHead(nullptr);
    play(FakePlayHead::at(blockFrames, true));
    EXPECT_FALSE(latest().has_value());
    EXPECT_FALSE(juce::JSON::parse(controlApi::reportText(true, 60.0f, false, "Channel", latest())).hasProperty("playhead"));

    processor->setPlayHead(&head);
    play(FakePlayHead::at(0, true));
    ASSERT_TRUE(latest().has_value());
    play(juce::nullopt);
    EXPECT_FALSE(latest().has_value());
    EXPECT_EQ(processor->transportEvents.load(), 0u);
}

TEST_F(PlayheadTest, WithoutTempoOnlyTheTimeIsReported)
{
    play(FakePlayHead::at(4800, true));
    const std::vector<juce::String> members { "sequence", "playing", "looping", "samples", "seconds", "sampleRate", "jumps" };
    EXPECT_EQ(membersOf(reportedPlayhead()), members);
    EXPECT_DOUBLE_EQ(static_cast<double>(reportedPlayhead()["seconds"]), 0.1);
}

// A value the host gets wrong is left out; the rest of the block's position stays.
TEST_F(PlayheadTest, BadValuesFromTheHostAreLeftOut)
{
    struct Case
    {
        const char* name;
        void (*spoil)(PositionInfo&);
        std::vector<juce::String> absent;
    };
    const Case cases[] = {
        { "NaN tempo", [](PositionInfo& i) { i.setBpm(notANumber); }, { "bpm" } },
        { "infinite tempo", [](PositionInfo& i) { i.setBpm(infinity); }, { "bpm" } },
        { "zero tempo", [](PositionInfo& i) { i.setBpm(0.0); }, { "bpm" } },
        { "negative tempo", [](PositionInfo& i) { i.setBpm(-120.0); }, { "bpm" } },
        { "tempo of 5000", [](PositionInfo& i) { i.setBpm(5000.0); }, { "bpm" } },
        { "NaN ppq", [](PositionInfo& i) { i.setPpqPosition(notANumber); }, { "ppq" } },
        { "infinite bar start", [](PositionInfo& i) { i.setPpqPositionOfLastBarStart(-infinity); }, { "barStartPpq" } },
        { "NaN seconds", [](PositionInfo& i) { i.setTimeInSeconds(notANumber); }, { "seconds" } },
        { "samples beyond 2^53", [](PositionInfo& i) { i.setTimeInSamples(std::int64_t { 1 } << 60); }, { "samples" } },
        { "bar count beyond 2^53", [](PositionInfo& i) { i.setBarCount(std::numeric_limits<std::int64_t>::min()); }, { "bar" } },
        { "0/4", [](PositionInfo& i) { i.setTimeSignature(juce::AudioPlayHead::TimeSignature { 0, 4 }); }, { "numerator", "denominator" } },
        { "4/0", [](PositionInfo& i) { i.setTimeSignature(juce::AudioPlayHead::TimeSignature { 4, 0 }); }, { "numerator", "denominator" } },
        { "-3/4", [](PositionInfo& i) { i.setTimeSignature(juce::AudioPlayHead::TimeSignature { -3, 4 }); }, { "numerator", "denominator" } },
        { "1000/4", [](PositionInfo& i) { i.setTimeSignature(juce::AudioPlayHead::TimeSignature { 1000, 4 }); }, { "numerator", "denominator" } },
        { "loop ending before it starts", [](PositionInfo& i) { i.setLoopPoints(juce::AudioPlayHead::LoopPoints { 8.0, 4.0 }); }, { "loopStartPpq", "loopEndPpq" } },
        { "NaN loop end", [](PositionInfo& i) { i.setLoopPoints(juce::AudioPlayHead::LoopPoints { 0.0, notANumber }); }, { "loopStartPpq", "loopEndPpq" } },
    };

    for (const auto& c : cases)
    {
        auto info = FakePlayHead::inFourFour(48000, false);
        info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 0.0, 8.0 });
        c.spoil(info);
        play(info);

        const auto reported = reportedPlayhead();
        const auto members = membersOf(reported);
        EXPECT_EQ(members.size(), 15u - c.absent.size()) << c.name;
        for (const auto& name : c.absent)
            EXPECT_FALSE(reported.hasProperty(name)) << c.name << ": " << name;
        // Nothing the Bridge receives is other than a finite number.
        const auto text = controlApi::reportText(false, 60.0f, false, "Channel", latest());
        EXPECT_FALSE(text.containsIgnoreCase("nan") || text.containsIgnoreCase("inf")) << c.name << ": " << text;
    }

    // The processor's own rate, when the host prepared it with none.
    processor->prepareToPlay(notANumber, blockFrames);
    play(FakePlayHead::at(0, false));
    EXPECT_FALSE(reportedPlayhead().hasProperty("sampleRate"));
}

// Each row is a run of blocks, 512 frames each unless given; only the last
// may count as an event, and the count goes into the reported position.
TEST_F(PlayheadTest, StartsStopsJumpsAndTempoStepsCountAsTransportEvents)
{
    struct Block
    {
        std::int64_t samples;
        bool playing;
        int frames = blockFrames;
        double bpm = 0.0;  // none when 0
        int numerator = 4; // with a tempo, over 4
    };
    struct Case
    {
        const char* name;
        std::vector<Block> blocks;
        bool lastIsEvent;
    };
    const Case cases[] = {
        { "playing on", { { 0, true }, { 512, true }, { 1024, true } }, false },
        { "playing on in blocks of other lengths", { { 0, true, 100 }, { 100, true, 37 }, { 137, true } }, false },
        { "staying stopped", { { 4800, false }, { 4800, false }, { 4800, false } }, false },
        { "start", { { 4800, false }, { 4800, false }, { 4800, true } }, true },
        { "stop", { { 0, true }, { 512, true }, { 1024, false } }, true },
        { "stop with a return to the start", { { 0, true }, { 512, true }, { 0, false } }, true },
        { "locate while playing", { { 0, true }, { 512, true }, { 1440000, true } }, true },
        { "locate by one frame", { { 0, true }, { 512, true }, { 1025, true } }, true },
        { "locate while stopped", { { 0, false }, { 0, false }, { 96000, false } }, true },
        { "loop wrap", { { 95744, true }, { 96256, true }, { 48128, true } }, true },
        { "the tempo held", { { 0, true, blockFrames, 120.0 }, { 512, true, blockFrames, 120.0 }, { 1024, true, blockFrames, 120.0 } }, false },
        { "a tempo ramp", { { 0, true, blockFrames, 120.0 }, { 512, true, blockFrames, 120.1 }, { 1024, true, blockFrames, 120.2 } }, false },
        { "a tempo step while playing", { { 0, true, blockFrames, 120.0 }, { 512, true, blockFrames, 120.0 }, { 1024, true, blockFrames, 90.0 } }, true },
        { "a tempo step while stopped", { { 0, false, blockFrames, 120.0 }, { 0, false, blockFrames, 120.0 }, { 0, false, blockFrames, 121.0 } }, true },
        { "the tempo gone", { { 0, true, blockFrames, 120.0 }, { 512, true, blockFrames, 120.0 }, { 1024, true } }, true },
        { "a time signature change", { { 0, true, blockFrames, 120.0 }, { 512, true, blockFrames, 120.0 }, { 1024, true, blockFrames, 120.0, 3 } }, true },
    };

    for (const auto& c : cases)
    {
        // A block without a position first: the row's first block follows nothing.
        play(juce::nullopt);
        const auto before = processor->transportEvents.load();
        for (std::size_t i = 0; i < c.blocks.size(); ++i)
        {
            const auto& block = c.blocks[i];
            auto info = FakePlayHead::at(block.samples, block.playing);
            if (block.bpm > 0.0)
            {
                info.setBpm(block.bpm);
                info.setTimeSignature(juce::AudioPlayHead::TimeSignature { block.numerator, 4 });
            }
            info.setIsLooping(std::string_view(c.name) == "loop wrap");
            play(info, block.frames);

            const auto counted = processor->transportEvents.load() - before;
            EXPECT_EQ(counted, i + 1 == c.blocks.size() && c.lastIsEvent ? 1u : 0u) << c.name << ", block " << i;
            EXPECT_EQ(latest()->jumps, processor->transportEvents.load()) << c.name << ", block " << i;
        }
    }
}

// A reader on a thread of its own takes the snapshot while the writer keeps
// publishing: every value it sees is one whole publication, never parts of
// two, and never older than one it saw before.
TEST(SeqLockValue, AReaderNeverSeesATornValue)
{
    SeqLockValue<std::optional<PlayheadPosition>> snapshot;
    const auto positionNumber = [](std::uint32_t n)
    {
        PlayheadPosition position;
        position.sequence = n;
        position.jumps = n * 3u;
        position.playing = n % 2 == 0;
        position.looping = n % 3 == 0;
        position.samples = static_cast<std::int64_t>(n) * 512;
        position.seconds = static_cast<double>(n) / 7.0;
        position.sampleRate = 48000.0 + n;
        position.ppq = static_cast<double>(n) * 0.25;
        position.barStartPpq = static_cast<double>(n) * 4.0;
        position.bar = static_cast<std::int64_t>(n) + 1;
        position.bpm = 1.0 + static_cast<double>(n % 999);
        position.timeSignature = PlayheadPosition::TimeSignature { static_cast<int>(n % 128) + 1, static_cast<int>(n % 7) + 1 };
        position.loop = PlayheadPosition::Loop { static_cast<double>(n), static_cast<double>(n) + 8.0 };
        return position;
    };
    const auto isWhole = [&](const PlayheadPosition& seen)
    {
        const auto expected = positionNumber(seen.sequence);
        const auto same = [](const auto& a, const auto& b) { return a.has_value() && b.has_value() && juce::exactlyEqual(*a, *b); };
        return seen.jumps == expected.jumps && seen.playing == expected.playing && seen.looping == expected.looping
            && seen.samples == expected.samples && same(seen.seconds, expected.seconds) && same(seen.sampleRate, expected.sampleRate)
            && same(seen.ppq, expected.ppq) && same(seen.barStartPpq, expected.barStartPpq) && seen.bar == expected.bar
            && same(seen.bpm, expected.bpm) && seen.timeSignature.has_value() && seen.loop.has_value()
            && seen.timeSignature->numerator == expected.timeSignature->numerator
            && seen.timeSignature->denominator == expected.timeSignature->denominator
            && juce::exactlyEqual(seen.loop->startPpq, expected.loop->startPpq) && juce::exactlyEqual(seen.loop->endPpq, expected.loop->endPpq);
    };

    constexpr std::uint32_t publications = 200000;
    std::atomic<bool> readerStarted { false }, writerDone { false };
    std::uint32_t reads = 0, torn = 0, backwards = 0, failed = 0;
    std::uint32_t newest = 0;

    std::thread reader([&]
                       {
                           readerStarted = true;
                           while (! writerDone.load())
                           {
                               std::optional<PlayheadPosition> seen;
                               if (! snapshot.tryRead(seen))
                               {
                                   ++failed;
                                   continue;
                               }
                               ++reads;
                               if (! seen.has_value())
                                   continue;
                               if (! isWhole(*seen))
                                   ++torn;
                               if (seen->sequence < newest)
                                   ++backwards;
                               newest = seen->sequence;
                           }
                       });

    while (! readerStarted.load())
        std::this_thread::yield();
    for (std::uint32_t n = 1; n <= publications; ++n)
        snapshot.publish(positionNumber(n));
    writerDone = true;
    reader.join();

    // A writer that never pauses, unlike an audio thread, may leave a reader
    // nothing but writes in progress: such a read gives up, and says so,
    // rather than return a mixed value.
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads (" << failed << " gave up)";
    EXPECT_EQ(backwards, 0u);
    EXPECT_GT(reads, 0u);

    // A publication of "none" reads back as none.
    snapshot.publish(std::nullopt);
    std::optional<PlayheadPosition> last = positionNumber(1);
    ASSERT_TRUE(snapshot.tryRead(last));
    EXPECT_FALSE(last.has_value());
}
