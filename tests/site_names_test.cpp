#include "site_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "log.h"
#include "site_fixtures.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::FixtureSites;

TEST(DecodeSiteModuleTest, TurnsEachPercentAndTwoHexDigitsIntoItsByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/app/bin/solver", "/opt/app/bin/solver"},
      {"/home/a%20b/%6Fperation.x", "/home/a b/operation.x"},
      {"%3A%3b%25", ":;%"},
      {"/d/%C3%A9t%C3%A9", "/d/\xc3\xa9t\xc3\xa9"},
      {"/x%FF%00y", std::string("/x\xff\0y", 5)},
      {"100%", "100%"},
      {"/a%4", "/a%4"},
      {"/a%g1%1g", "/a%g1%1g"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(decode_site_module(text), path) << text;
}

// What is known of a site of each fixture: the site's line where the module
// has line information, the function where it has symbols.
class SiteNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testing::libdw_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  FixtureSites run(const std::string& path) {
    FixtureSites sites;
    std::string error;
    EXPECT_TRUE(testing::run_site_fixture(path, &sites, &error)) << error;
    return sites;
  }

  static SiteKey key(const std::string& path, const FixtureSites& sites, int site) {
    return {path, sites.build_id, sites.offsets[site]};
  }

  // `count` sites of the fixture without lines, at one address after another
  // from its first site's.
  std::vector<SiteKey> many_keys(size_t count) {
    const std::string path = testing::site_fixture("site_fixture_nog");
    const FixtureSites sites = run(path);
    std::vector<SiteKey> keys;
    for (size_t n = 0; n < count; ++n) keys.push_back({path, sites.build_id, sites.offsets[0] + n});
    return keys;
  }

  // The names of one key, waited for as long as a test may.
  static std::optional<SiteName> name_of(SiteNames* names, const SiteKey& key) {
    return names->name({key}, 20)[0];
  }

  testing::TempDir dir_;
};

TEST_F(SiteNamesTest, NamesWhatEachBuildOfTheFixtureHolds) {
  const std::string c_source = SITE_FIXTURE_C, cxx_source = SITE_FIXTURE_CXX;
  struct Case {
    std::string fixture;
    std::vector<std::string> functions;  // per site; "" when none is known
    std::string source;                  // "" when no line is known
  };
  const std::vector<Case> cases = {
      // The last site is in a function inlined into reduce_sum: named by
      // it where its lines are known.
      {"site_fixture_g", {"exchange_halo", "exchange_halo", "reduce_sum", "halo_step"}, c_source},
      {"site_fixture_nog", {"exchange_halo", "exchange_halo", "reduce_sum", "reduce_sum"}, ""},
      {"site_fixture_stripped", {"", "", "", ""}, ""},
      {"site_fixture_cxx",
       {"solver::exchange_halo(solver::Grid&, int)", "solver::exchange_halo(solver::Grid&, int)",
        "long solver::reduce_sum<long>(long)", "long solver::halo_step<long>(long)"},
       cxx_source},
  };
  SiteNames names;
  for (const Case& c : cases) {
    const std::string path = testing::site_fixture(c.fixture);
    const FixtureSites sites = run(path);
    ASSERT_EQ(sites.offsets.size(), 4u) << path;
    EXPECT_EQ(sites.build_id.size(), 40u) << path;
    for (int site = 0; site < 4; ++site) {
      const std::optional<SiteName> name = name_of(&names, key(path, sites, site));
      ASSERT_TRUE(name) << path << " site " << site;
      EXPECT_EQ(name->error, "") << path;
      std::string function = c.functions[site];
      // Without lines, the return address's offset in the function.
      if (c.source.empty() && !function.empty()) {
        function += "+" + testing::hex_offset(sites.offsets[site] - sites.functions[site]);
      }
      EXPECT_EQ(name->function, function) << path << " site " << site;
      const std::string line =
          c.source.empty() ? "" : c.source + ":" + std::to_string(testing::site_line(c.source, site));
      EXPECT_EQ(name->site, line) << path << " site " << site;
    }
  }
}

TEST_F(SiteNamesTest, SaysWhyAModuleCannotBeReadAndNeverGuesses) {
  const std::string original = testing::site_fixture("site_fixture_g");
  const FixtureSites sites = run(original);
  const std::string removed = dir_.path() + "/removed";
  std::filesystem::copy_file(original, removed);
  std::filesystem::remove(removed);
  const std::string text = dir_.path() + "/not-elf";
  testing::write_file(text, "#!/bin/sh\n");
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string other_id = sites.build_id;
  other_id[0] = other_id[0] == '0' ? '1' : '0';

  struct Case {
    SiteKey key;
    std::string error;  // its start when it ends with the library's words
    bool whole;
  };
  const std::vector<Case> cases = {
      {{removed, sites.build_id, sites.offsets[0]},
       "cannot read " + removed + ": No such file or directory", true},
      {{original, other_id, sites.offsets[0]},
       original + " differs from the loaded module (build ID)", true},
      {{original, "", sites.offsets[1]},
       original + " differs from the loaded module (build ID)", true},
      {{text, "", 0x10}, "cannot read " + text + ": ", false},
      {{fifo, "", 0x10}, "cannot read " + fifo + ": not a regular file", true},
      {{"/dev/zero", "", 0x10}, "cannot read /dev/zero: not a regular file", true},
  };
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto descriptors = open_descriptors();
  auto names = std::make_unique<SiteNames>();
  for (const Case& c : cases) {
    const std::optional<SiteName> name = name_of(names.get(), c.key);
    ASSERT_TRUE(name) << c.key.module;
    if (c.whole) {
      EXPECT_EQ(name->error, c.error);
    } else {
      EXPECT_EQ(name->error.rfind(c.error, 0), 0u) << name->error;
      EXPECT_GT(name->error.size(), c.error.size()) << name->error;
    }
    EXPECT_EQ(name->site, "") << c.key.module;
    EXPECT_EQ(name->function, "") << c.key.module;
  }
  // The right build ID still gets its names once the other was refused.
  EXPECT_EQ(name_of(names.get(), key(original, sites, 2))->function, "reduce_sum");
  // Neither a file refused nor one read is left open.
  names.reset();
  EXPECT_EQ(open_descriptors(), descriptors);
}

// A module's debug file is found where the system's debuggers look for it,
// taken only when it is a regular file of the module's build (of its build
// ID, or without one of the CRC its link records), and never waited for: a
// FIFO in its place, whether named by the module's .gnu_debuglink or its
// .gnu_debugaltlink (a dwz file), leaves the site named as if there were no
// debug file, and the next sites are named as before.
TEST_F(SiteNamesTest, FindsADebugFileOnlyWhereItIsAndNeverWaitsForOne) {
  const std::string source = SITE_FIXTURE_C;
  const std::string with_lines = testing::site_fixture("site_fixture_g");
  const std::string with_lines_id = run(with_lines).build_id;
  enum class Debug { kNext, kInDotDebug, kFifo, kOtherBuild, kChanged, kAltFile, kAltFifo };
  struct Case {
    std::string fixture;
    Debug debug;
    bool lines;
  };
  const std::vector<Case> cases = {
      {"site_fixture_split", Debug::kFifo, false},
      {"site_fixture_split", Debug::kNext, true},
      {"site_fixture_split", Debug::kInDotDebug, true},
      {"site_fixture_split", Debug::kOtherBuild, false},
      {"site_fixture_split_noid", Debug::kFifo, false},
      {"site_fixture_split_noid", Debug::kNext, true},
      {"site_fixture_split_noid", Debug::kChanged, false},
      {"site_fixture_g", Debug::kAltFifo, false},
      // Its DWARF is not read: libdw would look for the dwz file itself.
      {"site_fixture_altstr", Debug::kAltFifo, false},
      {"site_fixture_g", Debug::kAltFile, true},
  };
  // A resolver held by a FIFO is let go, so that a failing test ends.
  std::vector<std::string> fifos;
  auto release = [&fifos] {
    for (const std::string& fifo : fifos) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  };
  auto names = std::make_unique<SiteNames>();
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string place = dir_.path() + "/" + std::to_string(n);
    std::filesystem::create_directories(place + "/.debug");
    const std::string module = place + "/" + c.fixture;
    const std::string debug = testing::site_fixture(c.fixture + ".debug");
    const std::string link = module + ".debug", alt = place + "/alt.debug";
    if (c.debug == Debug::kAltFile || c.debug == Debug::kAltFifo) {
      // The dwz file of a module's DWARF, as dwz links it: its name and ID.
      std::string altlink = "alt.debug";
      altlink += '\0';
      for (size_t i = 0; i + 1 < with_lines_id.size(); i += 2) {
        altlink += static_cast<char>(std::stoi(with_lines_id.substr(i, 2), nullptr, 16));
      }
      testing::write_file(place + "/altlink", altlink);
      const testing::ProcessResult added = testing::run_process(
          {OBJCOPY_EXE, "--add-section", ".gnu_debugaltlink=" + place + "/altlink",
           testing::site_fixture(c.fixture), module},
          30);
      ASSERT_EQ(added.exit_status, 0) << added.err;
    } else {
      std::filesystem::copy_file(testing::site_fixture(c.fixture), module);
    }
    if (c.debug == Debug::kNext || c.debug == Debug::kChanged) {
      std::filesystem::copy_file(debug, link);
    }
    if (c.debug == Debug::kChanged) testing::write_file(link, testing::read_file(link) + "x");
    if (c.debug == Debug::kInDotDebug) {
      std::filesystem::copy_file(debug, place + "/.debug/" + c.fixture + ".debug");
    }
    if (c.debug == Debug::kOtherBuild) {
      std::filesystem::copy_file(testing::site_fixture("site_fixture_split_noid.debug"), link);
    }
    if (c.debug == Debug::kAltFile) std::filesystem::copy_file(with_lines, alt);
    if (c.debug == Debug::kFifo || c.debug == Debug::kAltFifo) {
      fifos.push_back(c.debug == Debug::kFifo ? link : alt);
      ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    }
    const FixtureSites sites = run(module);
    ASSERT_EQ(sites.offsets.size(), 4u) << module;
    const std::optional<SiteName> name = name_of(names.get(), key(module, sites, 0));
    release();
    EXPECT_TRUE(name) << "case " << n;
    if (!name) continue;
    EXPECT_EQ(name->error, "") << "case " << n;
    const std::string line = source + ":" + std::to_string(testing::site_line(source, 0));
    EXPECT_EQ(name->site, c.lines ? line : "") << "case " << n;
    EXPECT_EQ(name->function,
              c.lines ? "exchange_halo"
                      : "exchange_halo+" + testing::hex_offset(sites.offsets[0] - sites.functions[0]))
        << "case " << n;
  }
  release();
  names.reset();
}

// Where libdwfl cannot be loaded (no test needs it here).
TEST(SiteNamesLoaderTest, AMissingLibraryIsSaidInEachSiteAndLoggedOnce) {
  const std::string path = testing::site_fixture("site_fixture_g");
  FixtureSites sites;
  std::string error;
  ASSERT_TRUE(testing::run_site_fixture(path, &sites, &error)) << error;
  testing::CapturedFd err(2);  // warnings go there before logging is set up
  SiteNames names("libdw-absent.so.1");
  for (int site = 0; site < 3; ++site) {
    const std::optional<SiteName> name =
        names.name({{path, sites.build_id, sites.offsets[site]}}, 20)[0];
    ASSERT_TRUE(name);
    EXPECT_EQ(name->error.rfind("cannot load libdw-absent.so.1: ", 0), 0u) << name->error;
    EXPECT_EQ(name->function, "");
  }
  const std::string text = err.text();
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find("Call sites cannot be named", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

// Ranks of one program ask for the same sites at once: each is read once, and
// every asker gets the names.
TEST_F(SiteNamesTest, ASiteAskedByManyThreadsIsNamedOnce) {
  const std::string path = testing::site_fixture("site_fixture_g");
  const FixtureSites sites = run(path);
  const std::string log = dir_.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  std::vector<SiteKey> keys;
  for (int rank = 0; rank < 96; ++rank) keys.push_back(key(path, sites, rank % 3));
  {
    SiteNames names;
    std::vector<std::thread> askers;
    std::vector<size_t> named(8);
    for (size_t t = 0; t < named.size(); ++t) {
      askers.emplace_back([&, t] {
        for (const auto& name : names.name(keys, 20)) named[t] += name && name->function != "";
      });
    }
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(named, std::vector<size_t>(named.size(), keys.size()));
  }
  reset_logging();
  const std::string text = testing::read_file(log);
  for (int site = 0; site < 3; ++site) {
    const std::string line =
        "Named call site " + path + "+" + testing::hex_offset(sites.offsets[site]) + ": ";
    size_t count = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << text;
  }
}

// More sites than the queue holds: those beyond it are not waited for, and
// are named when asked again.
TEST_F(SiteNamesTest, SitesBeyondTheQueueAreNamedWhenAskedAgain) {
  const std::vector<SiteKey> keys = many_keys(SiteNames::MAX_QUEUED + 50);
  SiteNames names;
  auto count = [](const std::vector<std::optional<SiteName>>& got) {
    return std::count_if(got.begin(), got.end(), [](const auto& name) { return name.has_value(); });
  };
  EXPECT_EQ(count(names.name(keys, 60)), static_cast<long>(SiteNames::MAX_QUEUED));
  EXPECT_EQ(count(names.name(keys, 60)), static_cast<long>(keys.size()));
}

// The cache keeps the newest MAX_NAMES: the oldest go first, and are named
// again when asked again.
TEST_F(SiteNamesTest, TheCacheKeepsTheNewestNames) {
  const std::vector<SiteKey> keys = many_keys(SiteNames::MAX_NAMES + 10);
  SiteNames names;
  for (size_t first = 0; first < keys.size(); first += SiteNames::MAX_QUEUED) {
    const size_t end = std::min(keys.size(), first + SiteNames::MAX_QUEUED);
    for (const auto& name : names.name({keys.begin() + first, keys.begin() + end}, 60)) {
      ASSERT_TRUE(name);
    }
  }
  const std::vector<SiteKey> oldest(keys.begin(), keys.begin() + 11);
  const std::vector<std::optional<SiteName>> cached = names.name(oldest, 0);
  for (size_t n = 0; n < 10; ++n) EXPECT_FALSE(cached[n]) << n;
  EXPECT_TRUE(cached[10]);
  EXPECT_TRUE(names.name({keys.back()}, 0)[0]);
  EXPECT_TRUE(names.name({keys[0]}, 20)[0]);
}

}  // namespace
}  // namespace agent
