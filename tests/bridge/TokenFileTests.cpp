// readToken() on real files of every kind that can stand where
// "local-admin.json" should be. Each read runs on a thread with a small stack
// and a deadline: a read that blocks, never ends or recurses deeply fails
// the test instead of hanging or crashing the host.
#include "BridgeTestSupport.h"
#include "bridge/ControlRequests.h"
#include "bridge/TokenFile.h"
#include "support/BoundedThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace
{
enum class Kind
{
    text,
    fifo,
    linkToDevZero,
    linkToFifo,
    linkToText,
    directory
};

struct TokenFileCase
{
    std::string name;
    Kind kind;
    std::string content;
    juce::String token;
};

// Makes `file` the kind of entry the case asks for; "content" goes into the
// regular file that text and links to text lead to.
void create(const TokenFileCase& c, const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();
    const auto aside = file.getSiblingFile("aside").getFullPathName().toStdString();

    switch (c.kind)
    {
        case Kind::text:
            ASSERT_TRUE(file.replaceWithData(c.content.data(), c.content.size()));
            break;
        case Kind::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::linkToDevZero:
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
            break;
        case Kind::linkToFifo:
            ASSERT_EQ(::mkfifo(aside.c_str(), 0600), 0);
            ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
            break;
        case Kind::linkToText:
            ASSERT_TRUE(file.getSiblingFile("aside").replaceWithText(c.content));
            ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
            break;
        case Kind::directory:
            ASSERT_TRUE(file.createDirectory());
            break;
    }
}

std::vector<TokenFileCase> cases()
{
    const std::string padding(controlApi::maxReplyBytes, ' ');
    std::vector<TokenFileCase> all {
        { "token", Kind::text, R"({"token":"secret"})", "secret" },
        { "linkToAToken", Kind::linkToText, R"({"token":"secret"})", "secret" },
        { "tokenAtTheSizeBound", Kind::text, R"({"token":"secret"})" + padding.substr(18), "secret" },
        { "tokenOneByteBeyond", Kind::text, R"({"token":"secret"})" + padding.substr(17), "" },
        { "fifo", Kind::fifo, "", "" },
        { "linkToDevZero", Kind::linkToDevZero, "", "" },
        { "linkToAFifo", Kind::linkToFifo, "", "" },
        { "directory", Kind::directory, "", "" },
    };
    for (const auto& hostile : hiddenNestingTexts())
        all.push_back({ hostile.name, Kind::text, hostile.text, "" });
    return all;
}
} // namespace

TEST(TokenFile, OnlyASmallRegularFileGivesAToken)
{
    for (const auto& c : cases())
    {
        const TemporaryDirectory directory;
        const auto file = directory.get().getChildFile("local-admin.json");
        create(c, file);

        const auto token = std::make_shared<juce::String>("unread");
        if (! finishesOnThread([token, file] { *token = controlApi::readToken(file); }, std::chrono::seconds(5)))
        {
            ADD_FAILURE() << c.name << ": the read had not returned after 5 s";
            continue;
        }
        EXPECT_EQ(*token, c.token) << c.name;
    }
}
