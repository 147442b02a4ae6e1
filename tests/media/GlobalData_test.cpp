/*
 * Checks the process-wide registry from GlobalData::instance(), which keeps records per program id
 * and source name: audio mix type, label, user ids and audio sinks. Each test gets a fresh
 * temporary home, and SetUp reloads, so the registry starts empty. Setters return false on an
 * empty key and otherwise rewrite source_contents.json, which the tests read back with JsonFile.
 * The file keeps only mix types and labels: user ids and sinks live in memory, and destroy()
 * releases sinks but keeps records. Labels depend on the CallerScope around patternNameOr and on
 * forgetDefaultNames.
 */
#include "base/CallerScope.h"
#include "media/GlobalData.h"

#include "TestSupport.h"
#include "base/JsonFile.h"
#include "media/AudioMixSink.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>

namespace {

class GlobalDataTest : public ::testing::Test {
protected:
    void SetUp() override { registry->load(); } // no file in the fresh home: starts empty

    QString file() const { return home.savePath() + "/source_contents.json"; }
    QJsonObject stored() const { return JsonFile::load(file()); }

    testsupport::TempHome home;
    GlobalData* registry = GlobalData::instance();
};

// One source record in the form the file stores.
QJsonObject source(const char* name, const char* mix, const char* label)
{
    return { { "source", name }, { "mix_type", mix }, { "pattern_name", label } };
}

} // namespace

TEST_F(GlobalDataTest, LoadKeepsOnlyCompleteRecordsAndSaveWritesThemBack)
{
    // The data file holds complete and incomplete records and repeats program 3; the expectations
    // below show which ones load.
    ASSERT_TRUE(QFile::copy(PANOPTRA_TEST_DATA_DIR "/model/source_contents.json", file()));
    registry->load();

    EXPECT_EQ(registry->getAudioMixType("1", "CAM-A (cam1)"), "follow");
    EXPECT_EQ(registry->getPatternName("1", "CAM-A (cam1)"), "Camera_3");
    EXPECT_EQ(registry->getPatternName("1", "CAM-B (cam2)"), ""); // no "pattern_name": skipped
    EXPECT_EQ(registry->getAudioMixType("1", "CAM-C (cam3)"), ""); // a number reads as empty
    EXPECT_EQ(registry->getPatternName("1", "CAM-C (cam3)"), "Host");
    EXPECT_EQ(registry->getPatternName("3", "OLD"), ""); // a later record of a program replaces it
    EXPECT_EQ(registry->getPatternName("3", "NEW"), "new");

    // The setter writes the whole registry: CAM-B is not written back, CAM-C's numeric mix type
    // comes back as "", and program 3 has only NEW.
    ASSERT_TRUE(registry->setAudioMixType("1", "CAM-A (cam1)", "always"));
    const QJsonObject expected { { "data",
        QJsonArray {
            QJsonObject { { "pro_id", "1" },
                { "sources",
                    QJsonArray { source("CAM-A (cam1)", "always", "Camera_3"), source("CAM-C (cam3)", "", "Host") } } },
            QJsonObject { { "pro_id", "3" }, { "sources", QJsonArray { source("NEW", "close", "new") } } },
        } } };
    EXPECT_EQ(stored(), expected);
}

TEST_F(GlobalDataTest, MixTypeSurvivesReloadButUsersDoNot)
{
    ASSERT_TRUE(registry->setSrcId("1", "CAM", "pos3"));
    ASSERT_TRUE(registry->setAudioMixType("1", "CAM", "follow"));
    registry->load();
    EXPECT_EQ(registry->getAudioMixType("1", "CAM"), "follow");
    // After the reload, the mix type is back but the user count is 0.
    EXPECT_EQ(registry->getSrcCount("1", "CAM"), 0);
}

// Users live in memory only: an entry that has nothing else is not written,
// and it goes with its last user.
TEST_F(GlobalDataTest, UserIdsAreASetAndAnEntryOfUsersOnlyIsNotStored)
{
    EXPECT_TRUE(registry->setSrcId("1", "CAM", "a"));
    // Adding an id twice counts once, and removing an id that is absent still returns true.
    EXPECT_TRUE(registry->setSrcId("1", "CAM", "a"));
    EXPECT_EQ(registry->getSrcCount("1", "CAM"), 1);
    EXPECT_TRUE(registry->removeSrcId("1", "CAM", "b"));
    EXPECT_EQ(registry->getSrcCount("1", "CAM"), 1);

    EXPECT_TRUE(registry->removeSrcId("2", "OTHER", "a"));
    // A hundred entries holding only a user come and go; none of them reaches the file written
    // below.
    for (int i = 0; i < 100; ++i) {
        const QString shown = QString("SHOWN %1").arg(i);
        ASSERT_TRUE(registry->setSrcId("3", shown, "pos1"));
        ASSERT_TRUE(registry->removeSrcId("3", shown, "pos1"));
    }
    // SHOWING keeps a user in memory but is missing from the file, because users are not stored.
    ASSERT_TRUE(registry->setSrcId("3", "SHOWING", "pos1"));
    ASSERT_TRUE(registry->setPatternName("1", "CAM", "Camera_1"));
    EXPECT_EQ(stored(),
        (QJsonObject { { "data",
            QJsonArray {
                QJsonObject { { "pro_id", "1" }, { "sources", QJsonArray { source("CAM", "", "Camera_1") } } } } } }));
    EXPECT_EQ(registry->getSrcCount("3", "SHOWING"), 1);
}

// A position's default label lasts while the program shows the source; a
// label or mix type someone set stays, across a reload too, and so does the
// label of a source an operator put on a position, but not of one an
// operator only read.
TEST_F(GlobalDataTest, DefaultLabelsGoWithTheLastPositionShowingTheSource)
{
    // The two callers differ in the flag: true for the one called stranger, false for the
    // operator.
    const CallerScope::Caller stranger { "10.0.0.1", true }, operatorCaller { "10.0.0.2", false };
    const auto placed = GlobalData::LabelUse::Placement, read = GlobalData::LabelUse::Read;
    {
        const CallerScope scope(stranger);
        EXPECT_EQ(registry->patternNameOr("1", "SHOWN", "Camera_1", placed), "Camera_1");
        // The first default label recorded for a source is kept; later defaults are ignored.
        EXPECT_EQ(registry->patternNameOr("1", "SHOWN", "Camera_5", placed), "Camera_1") << "the first one stays";
        EXPECT_EQ(registry->patternNameOr("1", "GONE", "Camera_2", placed), "Camera_2");
        EXPECT_EQ(registry->patternNameOr("1", "MIXED", "Camera_3", placed), "Camera_3");
        ASSERT_TRUE(registry->setAudioMixType("1", "MIXED", "always"));
        EXPECT_EQ(registry->patternNameOr("1", "NAMED", "Camera_4", placed), "Camera_4");
        ASSERT_TRUE(registry->setPatternName("1", "NAMED", "Camera_4")); // the same text, set by someone
        EXPECT_EQ(registry->patternNameOr("1", "ALSO", "Camera_8", placed), "Camera_8");
        EXPECT_EQ(registry->patternNameOr("1", "READ", "Camera_2", placed), "Camera_2");
        EXPECT_EQ(registry->patternNameOr("2", "GONE", "Camera_2", placed), "Camera_2");
        // An empty program or source gets its default back.
        EXPECT_EQ(registry->patternNameOr("", "GONE", "Camera_7", placed), "Camera_7");
        EXPECT_EQ(registry->patternNameOr("1", "", "Camera_7", placed), "Camera_7");
    }
    {
        // What an operator shows keeps its label for good, and so does
        // what a stranger showed first once an operator shows it too; what
        // an operator only reads keeps it as it was.
        const CallerScope scope(operatorCaller);
        EXPECT_EQ(registry->patternNameOr("1", "OPERATOR", "Camera_9", placed), "Camera_9");
        // ALSO, placed first by the stranger, keeps Camera_8 even though the operator offers
        // Camera_1.
        EXPECT_EQ(registry->patternNameOr("1", "ALSO", "Camera_1", placed), "Camera_8");
        EXPECT_EQ(registry->patternNameOr("1", "READ", "Camera_3", read), "Camera_2");
        EXPECT_EQ(registry->patternNameOr("1", "UNSEEN", "Camera_3", read), "Camera_3");
    }
    EXPECT_EQ(registry->patternNameOr("1", "READ", "Camera_3", read), "Camera_2") << "read for nobody";

    registry->load(); // what the file keeps tells a default label from a set one
    // forgetDefaultNames keeps the default labels of the sources listed as still shown and drops
    // the other default labels of program 1. MIXED keeps its entry only for its mix type, and
    // program 2 is untouched.
    registry->forgetDefaultNames("1", { "SHOWN" });
    EXPECT_EQ(registry->getPatternName("1", "SHOWN"), "Camera_1");
    EXPECT_EQ(registry->getPatternName("1", "GONE"), "");
    EXPECT_EQ(registry->getPatternName("1", "MIXED"), "");
    EXPECT_EQ(registry->getAudioMixType("1", "MIXED"), "always");
    EXPECT_EQ(registry->getPatternName("1", "NAMED"), "Camera_4");
    EXPECT_EQ(registry->getPatternName("1", "OPERATOR"), "Camera_9");
    EXPECT_EQ(registry->getPatternName("1", "ALSO"), "Camera_8");
    EXPECT_EQ(registry->getPatternName("1", "READ"), "");
    EXPECT_EQ(registry->getPatternName("1", "UNSEEN"), "");
    EXPECT_EQ(registry->getPatternName("2", "GONE"), "Camera_2") << "another program's";

    QJsonObject shown = source("SHOWN", "", "Camera_1");
    shown.insert("pattern_default", true);
    // The sources are checked in name order, and only the kept default carries pattern_default.
    EXPECT_EQ(stored().value("data").toArray().at(0).toObject().value("sources"),
        (QJsonArray { source("ALSO", "", "Camera_8"), source("MIXED", "always", ""), source("NAMED", "", "Camera_4"),
            source("OPERATOR", "", "Camera_9"), shown }));
    // With an empty list SHOWN's label goes too, so a new placement records the new default.
    registry->forgetDefaultNames("1", {});
    const CallerScope scope(stranger);
    EXPECT_EQ(registry->patternNameOr("1", "SHOWN", "Camera_6", placed), "Camera_6") << "shown anew";
}

TEST_F(GlobalDataTest, SinksAreKeptPerBusAndReleasedByDestroy)
{
    auto sink = std::make_shared<AudioMixSink>(1);
    // The weak pointer shows when the registry releases the last reference.
    std::weak_ptr<AudioMixSink> watch = sink;

    // Setting "PVW" returns true, yet nothing is found under either spelling; only "pvw" holds the
    // sink afterwards, apart from "pgm".
    EXPECT_TRUE(registry->setAudioSink("1", "CAM", "PVW", sink)); // bus names are exact
    EXPECT_EQ(registry->getAudioSink("1", "CAM", "PVW"), nullptr);
    EXPECT_EQ(registry->getAudioSink("1", "CAM", "pvw"), nullptr);

    EXPECT_TRUE(registry->setAudioSink("1", "CAM", "pvw", sink));
    EXPECT_EQ(registry->getAudioSink("1", "CAM", "pvw"), sink);
    EXPECT_EQ(registry->getAudioSink("1", "CAM", "pgm"), nullptr);
    EXPECT_TRUE(registry->setAudioMixType("1", "CAM", "always"));
    // Drops the test's own reference, so the registry holds the only one.
    sink.reset();

    registry->destroy();
    // destroy released the sink but kept the record's mix type.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry->getAudioMixType("1", "CAM"), "always");

    // Removing from an unknown entry returns true without creating one: after the next write the
    // file has one program.
    EXPECT_TRUE(registry->removeAudioSink("9", "NONE", "pvw")); // creates no entry
    EXPECT_EQ(registry->getSrcCount("9", "NONE"), 0);
    ASSERT_TRUE(registry->setPatternName("1", "CAM", "x"));
    EXPECT_EQ(stored().value("data").toArray().size(), 1);
}

TEST_F(GlobalDataTest, EmptyKeysAreRefusedWithoutWriting)
{
    auto sink = std::make_shared<AudioMixSink>(1);
    // Each setter and remover refuses an empty program, source, bus or user id. Nothing is
    // written, so no file appears, and lookups with empty keys find nothing.
    EXPECT_FALSE(registry->setPatternName("", "CAM", "x"));
    EXPECT_FALSE(registry->setAudioMixType("1", "", "always"));
    EXPECT_FALSE(registry->setAudioSink("1", "CAM", "", sink));
    EXPECT_FALSE(registry->removeAudioSink("", "CAM", "pvw"));
    EXPECT_FALSE(registry->setSrcId("1", "CAM", ""));
    EXPECT_FALSE(registry->removeSrcId("1", "", "a"));
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(registry->getSrcCount("1", "CAM"), 0);
    EXPECT_EQ(registry->getAudioSink("", "CAM", "pvw"), nullptr);
}
