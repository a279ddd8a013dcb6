// The three parameters as the processor registers them.
#include "core/KelvoraProcessor.h"
#include "core/Parameters.h"

#include <gtest/gtest.h>

// Checks the parameters from two sides: the list that the host walks by index, and the raw values
// that the parameter tree hands out by id. The first test fixes identity, order and ranges; the
// other two push normalised values in through setValueNotifyingHost and read plain values back, so
// conversion, snapping and limits all lie on the path between.
TEST(Parameters, AreRegisteredInOrderWithTheirNamesRangesAndDefaults)
{
    const auto processor = std::make_unique<KelvoraProcessor>();
    const auto& params = processor->getParameters();
    // Stops the test on a wrong count, because the loop and the casts below index the list without
    // further checks.
    ASSERT_EQ(params.size(), 3);

    struct Expected
    {
        const char* id;
        const char* name;
        // In plain units, not normalised: the latency default is 60, which a host would see as 60
        // / 2000 = 0.03.
        float rawDefault;
    };
    const Expected expected[] = { { "send", "Transmit", 0.0f },
                                  { "latency", "Latency target (ms)", 60.0f },
                                  { "faderMaster", "Fader Master", 0.0f } };

    for (int i = 0; i < 3; ++i)
    {
        const auto* param = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->getParameterID(), expected[i].id);
        EXPECT_EQ(param->getVersionHint(), 1);
        // 100 is the length limit for the returned name, well above the longest one here, so no
        // name is shortened before the comparison.
        EXPECT_EQ(param->getName(100), expected[i].name);
        EXPECT_TRUE(param->isAutomatable());
        EXPECT_FALSE(param->isMetaParameter());
        EXPECT_TRUE(param->getLabel().isEmpty());
        EXPECT_EQ(processor->parameters.getRawParameterValue(expected[i].id)->load(), expected[i].rawDefault);
    }

    EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(params[0]), nullptr);
    EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(params[2]), nullptr);

    // A skew of 1 without symmetry makes the mapping linear, which the next test's numbers rely
    // on: 0.5 gives 1000 ms.
    const auto* latency = dynamic_cast<juce::AudioParameterFloat*>(params[1]);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->range.start, 0.0f);
    EXPECT_EQ(latency->range.end, 2000.0f);
    EXPECT_EQ(latency->range.interval, 10.0f);
    EXPECT_EQ(latency->range.skew, 1.0f);
    EXPECT_FALSE(latency->range.symmetricSkew);
}

TEST(Parameters, LatencyLandsOnTheTenMillisecondGridWithinRange)
{
    const auto processor = std::make_unique<KelvoraProcessor>();
    auto* latency = processor->parameters.getParameter("latency");
    const auto& raw = *processor->parameters.getRawParameterValue("latency");

    struct Case
    {
        float normalised;
        float expectedMs;
    };
    // The values around 0.0125 straddle a rounding edge: 0.0123 * 2000 = 24.6 goes down to 20,
    // 0.0126 * 2000 = 25.2 goes up to 30. Inputs outside 0 to 1 end at the nearest limit.
    const Case cases[] = {
        { 0.0f, 0.0f },      { 1.0f, 2000.0f },   { 0.5f, 1000.0f },   { 0.0123f, 20.0f },
        { 0.0126f, 30.0f },  { 0.99999f, 2000.0f }, { -0.5f, 0.0f },   { 1.5f, 2000.0f },
    };

    for (const auto& c : cases)
    {
        latency->setValueNotifyingHost(c.normalised);
        // Exact comparison works because whole multiples of ten in this range have exact float
        // values.
        EXPECT_EQ(raw.load(), c.expectedMs) << "normalised " << c.normalised;
        EXPECT_EQ(std::fmod(raw.load(), 10.0f), 0.0f);
    }
}

TEST(Parameters, SwitchesHoldOnlyZeroOrOne)
{
    const auto processor = std::make_unique<KelvoraProcessor>();
    auto* send = processor->parameters.getParameter("send");
    const auto& raw = *processor->parameters.getRawParameterValue("send");

    // On comes first: the default is already 0, so starting with 0.3 would not show that anything
    // was written.
    send->setValueNotifyingHost(0.7f);
    EXPECT_EQ(raw.load(), 1.0f);
    send->setValueNotifyingHost(0.3f);
    EXPECT_EQ(raw.load(), 0.0f);
}
