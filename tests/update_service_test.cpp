// Reading the update service's answer and the can_update decision.
#include <gtest/gtest.h>

#include "service/UpdateService.h"
#include "support/TestSupport.h"
#include "updater/Updater.h"

using namespace testsupport;

namespace {

struct AnswerCase {
  const char* name;
  std::string answer;
  bool result;
  // Expected fields after the read; every case starts from kEarlier.
  UpgradeInfo fields;
  std::string entry;  // the library's message; the entry is it, a line break and the answer
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

const UpgradeInfo kEarlier{"earlier", "earlier description", "1.0", "http://old/x.exe", "0123", 7};

UpgradeInfo With(const char* canUpdate) {
  UpgradeInfo info = kEarlier;
  info.can_update = canUpdate;
  return info;
}

const char kFull[] =
    R"("description":"Fixes","dbid":42,"url":"http://download.kestrine.example/z/ZelvoSetup.exe",)"
    R"("version":"2.1.0.3","md5":"0cc175b9c0f1b6a831c399e269772661"})";
const UpgradeInfo kFullFields{"true", "Fixes", "2.1.0.3", "http://download.kestrine.example/z/ZelvoSetup.exe",
                              "0cc175b9c0f1b6a831c399e269772661", 42};

std::string Offer(const std::string& without, const std::string& dbid = "42") {
  std::string keys[][2] = {{"description", "\"Fixes\""},
                           {"dbid", dbid},
                           {"url", "\"http://download.kestrine.example/z/ZelvoSetup.exe\""},
                           {"version", "\"2.1.0.3\""},
                           {"md5", "\"0cc175b9c0f1b6a831c399e269772661\""}};
  std::string json = R"({"can_update":"true")";
  for (auto& key : keys) {
    if (key[0] != without) json += ",\"" + key[0] + "\":" + key[1];
  }
  return json + "}";
}

// Fields stored up to (not including) the key that failed.
UpgradeInfo StoredBefore(const std::string& failing) {
  UpgradeInfo info = With("true");
  if (failing == "description") return info;
  info.description = "Fixes";
  if (failing == "dbid") return info;
  info.dbid = 42;
  if (failing == "url") return info;
  info.url = kFullFields.url;
  if (failing == "version") return info;
  info.version = "2.1.0.3";
  return info;
}

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, FillsFieldsAndReports) {
  const AnswerCase& c = GetParam();
  TempDir root;
  MakeDirs(root / "var/lib");
  const ChildResult result = OnMachine(root.path(), [&] {
    UpgradeInfo info = kEarlier;
    const bool ok = ParseUpgradeInfo(c.answer, info);
    std::printf("%d|%s|%s|%s|%s|%s|%d", ok ? 1 : 0, info.can_update.c_str(), info.description.c_str(),
                info.version.c_str(), info.url.c_str(), info.md5.c_str(), static_cast<int>(info.dbid));
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  const UpgradeInfo& f = c.fields;
  EXPECT_EQ(result.output, std::string(c.result ? "1" : "0") + "|" + f.can_update + "|" + f.description + "|" +
                               f.version + "|" + f.url + "|" + f.md5 + "|" + std::to_string(f.dbid));
  EXPECT_EQ(LogMessages(root.path()), c.entry.empty() ? "" : "[4]" + c.entry + "\n" + c.answer + "\n");
}

const char kBadInt[] = "conversion of data to type \"i\" failed";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    ::testing::Values(
        AnswerCase{"NoUpgradeNeedsOnlyCanUpdate", R"({"can_update":"false"})", true, With("false"), ""},
        AnswerCase{"CapitalisedTrueIsNoOffer", R"({"can_update":"True","version":"9"})", true, With("True"), ""},
        AnswerCase{"DigitOneIsNoOffer", R"({"can_update":1})", true, With("1"), ""},
        AnswerCase{"EmptyIsNoOffer", R"({"can_update":""})", true, With(""), ""},
        AnswerCase{"LiteralTrueOffers", std::string(R"({"can_update":true,)") + kFull, true, kFullFields, ""},
        AnswerCase{"StringTrueOffers", std::string(R"({"can_update":"true",)") + kFull, true, kFullFields, ""},
        AnswerCase{"DbidAsString", Offer("", "\"42\""), true, kFullFields, ""},
        AnswerCase{"DbidNegative", Offer("", "-2147483648"), true,
                   [] { UpgradeInfo i = kFullFields; i.dbid = INT32_MIN; return i; }(), ""},
        AnswerCase{"DbidFraction", Offer("", "1.5"), false, StoredBefore("dbid"), kBadInt},
        AnswerCase{"DbidOverflow", Offer("", "2147483648"), false, StoredBefore("dbid"), kBadInt},
        AnswerCase{"DbidText", Offer("", "\"many\""), false, StoredBefore("dbid"), kBadInt},
        AnswerCase{"MissingDescription", Offer("description"), false, StoredBefore("description"),
                   "No such node (description)"},
        AnswerCase{"MissingDbid", Offer("dbid"), false, StoredBefore("dbid"), "No such node (dbid)"},
        AnswerCase{"MissingUrl", Offer("url"), false, StoredBefore("url"), "No such node (url)"},
        AnswerCase{"MissingVersion", Offer("version"), false, StoredBefore("version"), "No such node (version)"},
        AnswerCase{"MissingMd5", Offer("md5"), false, StoredBefore("md5"), "No such node (md5)"},
        AnswerCase{"MissingCanUpdate", R"({"version":"2.1"})", false, kEarlier, "No such node (can_update)"},
        AnswerCase{"TopLevelArray", R"([{"can_update":"true"}])", false, kEarlier, "No such node (can_update)"},
        AnswerCase{"EmptyAnswer", "", false, kEarlier, "<unspecified file>(1): expected value"},
        AnswerCase{"ErrorPage", "<html><body>404 Not Found</body></html>", false, kEarlier,
                   "<unspecified file>(1): expected value"},
        AnswerCase{"TruncatedJson", R"({"can_update": tru)", false, kEarlier, "<unspecified file>(1): expected 'true'"},
        AnswerCase{"EscapesResolved",
                   R"({"can_update":"true","description":"two\nlines \"q\" \u00e9","dbid":1,)"
                   R"("url":"http:\/\/download.kestrine.example\/ZelvoSetup.exe","version":"2.1","md5":"ab"})",
                   true,
                   UpgradeInfo{"true", "two\nlines \"q\" \xc3\xa9", "2.1",
                               "http://download.kestrine.example/ZelvoSetup.exe", "ab", 1},
                   ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(UpgradeOffered, CopiesTheVersionWhateverTheDecision) {
  Updater updater;
  struct {
    const char* canUpdate;
    const char* version;
    bool offered;
  } cases[] = {{"true", "2.1", true}, {"false", "2.2", false}, {"TRUE", "", false}, {"true ", "2.3", false}};
  for (const auto& c : cases) {
    updater.latestVersion = "stale";
    updater.upgradeInfo.can_update = c.canUpdate;
    updater.upgradeInfo.version = c.version;
    EXPECT_EQ(IsUpgradeOffered(updater), c.offered) << c.canUpdate;
    EXPECT_EQ(updater.latestVersion, c.version) << c.canUpdate;
  }
}

}  // namespace
