// zelctl serve --from: three web views follow one mirror's PostgreSQL database, each equal to
// the mirror's last save soon after its commit (their API, and a change stream built from its
// events alone), through a restart of the server; a fourth started late catches up at once; a
// file, a password or a database without a mirror is one clear line.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "serve_test_support.h"
#include "support/postgres_server.h"
#include "zelbase/exceptions.h"
#include "zelcapi/postgres_db.h"

using namespace zelctl_test;

namespace {

using steady = std::chrono::steady_clock;

zeltest::postgres_server& pg() { return zeltest::postgres_environment::server(); }

class ZelctlServeFrom : public serve_test {
 protected:
  std::vector<std::string> reader_args() const {
    return {"serve", "--from", db_, "--listen", "127.0.0.1:0", "--batch-ms", "50"};
  }
  // The number of the mirror's last committed save.
  std::uint64_t last_save() {
    return static_cast<std::uint64_t>(zeltest::postgres_session(db_).query_int(
        "SELECT coalesce(max(number), 0) FROM zelcapi_saves"));
  }
  // Waits until the mirror's database holds the master's state; the save that made it so.
  std::uint64_t mirror_holds_master() {
    const nlohmann::json wanted = master();
    const auto until = steady::now() + std::chrono::seconds(30);
    while (steady::now() < until) {
      const result state = run({"state", "--from", db_});
      if (state.code == 0 && nlohmann::json::parse(state.out) == wanted) return last_save();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the mirror did not save the master's state: " << mirror_->out()
                  << mirror_->err();
    return 0;
  }
  // The save that `reader` holds (0 when it does not answer).
  static std::uint64_t save_of(const server& reader) {
    const zeltest::http_answer a = reader.get("/api/summary");
    return a.status == 200 ? body_json(a)["save"].get<std::uint64_t>() : 0;
  }
  // Waits until the mirror's database holds the master's state, measuring for each save
  // committed meanwhile (heard as the readers hear it) how long each reader took to hold it
  // after the commit; then every reader must serve the master's state.
  void readers_follow(const std::vector<std::unique_ptr<server>>& readers, const char* when) {
    const nlohmann::json wanted = master();
    double slowest = 0;
    int saves = 0;
    const auto until = steady::now() + std::chrono::seconds(30);
    for (;;) {
      bool heard = false;
      try {
        heard = watch_->wait_for_save(std::chrono::milliseconds(100));
      } catch (const zelbase::es::uspec&) {
        // The server restarted: the next wait listens on a new session.
      }
      const auto committed = steady::now();
      const std::uint64_t save = last_save();
      for (const auto& reader : readers) {
        while (heard && save_of(*reader) < save && steady::now() < until) {
        }
        slowest =
            std::max(slowest, std::chrono::duration<double>(steady::now() - committed).count());
      }
      saves += heard;
      const result state = run({"state", "--from", db_});
      if (state.code == 0 && nlohmann::json::parse(state.out) == wanted) break;
      ASSERT_LT(steady::now(), until)
          << "the mirror did not save the master's state: " << mirror_->out() << mirror_->err();
    }
    const std::uint64_t last = last_save();
    for (const auto& reader : readers) {
      while (save_of(*reader) < last && steady::now() < until) {
      }
      const nlohmann::json served = reader->json("/api/state");
      EXPECT_TRUE(served == wanted) << when << "\n" << difference(served, wanted);
    }
    std::cout << when << ": " << saves << " saves, each held by all " << readers.size()
              << " readers at most " << slowest << " s after its commit\n";
    EXPECT_LT(slowest, 1.0) << when;
  }

  void SetUp() override {
    serve_test::SetUp();
    mirror_ = std::make_unique<process>(
        at(sim_, dir_.file("pw")) +
        std::vector<std::string>{"mirror", "--db", db_, "--save-interval", "0.2"});
    ASSERT_TRUE(mirror_->wait_for_output("saved ")) << mirror_->out() << mirror_->err();
    watch_ = std::make_unique<zelcapi::postgres_save_reader>(db_);
  }

  std::string db_ = pg().fresh_database();
  std::unique_ptr<process> mirror_;
  // Hears the mirror's commits as the readers do.
  std::unique_ptr<zelcapi::postgres_save_reader> watch_;
};

}  // namespace

TEST_F(ZelctlServeFrom, ThreeReadersFollowOneMirrorThroughAServerRestartAndALateOneCatchesUp) {
  std::vector<std::unique_ptr<server>> readers;
  for (int n = 0; n < 3; ++n) {
    readers.push_back(std::make_unique<server>(reader_args()));
    ASSERT_NE(readers.back()->port(), 0)
        << readers.back()->child().out() << readers.back()->child().err();
  }
  readers_follow(readers, "start");
  zeltest::http_peer stream(readers[0]->port());
  stream_state built;
  ASSERT_TRUE(open_full_stream(stream, built));

  // Changes reach every reader, each save as it is committed.
  for (int round = 0; round < 3; ++round) {
    change(300);
    readers_follow(readers, "changes");
  }
  EXPECT_TRUE(stream_reaches(stream, built, master()));

  // The server restarts between two saves; the readers find it back and catch up.
  pg().stop_immediately();
  change(300);
  pg().start();
  for (const auto& reader : readers) {
    const auto until = steady::now() + std::chrono::seconds(30);
    nlohmann::json summary;
    do {
      summary = reader->json("/api/summary");
    } while (!(summary["connected"] == true && summary["reconnects"] == 1) &&
             steady::now() < until);
    EXPECT_EQ(summary["source"], "mirror");
    EXPECT_EQ(summary["reconnects"], 1) << summary.dump();
  }
  EXPECT_NE(readers[0]->child().out().find("zelctl serve: lost the mirror's database ("),
            std::string::npos)
      << readers[0]->child().out();
  readers_follow(readers, "after the restart");
  change(300);
  readers_follow(readers, "after the restart");
  EXPECT_TRUE(stream_reaches(stream, built, master()));

  // A reader started late loads the last save and follows the next ones.
  readers.push_back(std::make_unique<server>(reader_args()));
  change(300);
  readers_follow(readers, "late reader");

  for (const auto& reader : readers) {
    reader->child().signal(SIGTERM);
    EXPECT_EQ(reader->child().wait(), 0) << reader->child().err();
  }
}

TEST_F(ZelctlServeFrom, MetricsSayTheSaveTheReplicaHolds) {
  const std::uint64_t save = mirror_holds_master();
  server reader(reader_args());
  const auto until = steady::now() + std::chrono::seconds(30);
  while (save_of(reader) < save && steady::now() < until) {
  }
  const zeltest::http_answer scraped = reader.get("/metrics");
  ASSERT_EQ(scraped.status, 200);
  EXPECT_NE(scraped.body.find("\nzelcapi_mirror_save "), std::string::npos) << scraped.body;
  EXPECT_NE(scraped.body.find("zelcapi_replica_records{kind=\"jobs\"} " +
                              std::to_string(master()["jobs"].size()) + "\n"),
            std::string::npos)
      << scraped.body;
}

TEST(ZelctlServeFromRefusals, AFileAPasswordOrADatabaseWithoutAMirrorIsOneClearLine) {
  const result file = run({"serve", "--from", "mirror.sqlite"});
  EXPECT_EQ(file.code, 1);
  EXPECT_EQ(file.err,
            "zelctl: --from 'mirror.sqlite' is no PostgreSQL connection string: it follows the "
            "saves of a mirror's PostgreSQL database (\"postgresql://...\")\n");

  const result password = run({"serve", "--from", "postgresql://someone:s3cret-pw@localhost/m"});
  EXPECT_EQ(password.code, 1);
  EXPECT_EQ(lines_of(password.err).size(), 1u) << password.err;
  EXPECT_NE(password.err.find("PGPASSFILE"), std::string::npos) << password.err;
  EXPECT_EQ(password.err.find("s3cret-pw"), std::string::npos) << password.err;

  const std::string empty = pg().fresh_database();
  const result none = run({"serve", "--from", empty});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(lines_of(none.err).size(), 1u) << none.err;
  EXPECT_NE(none.err.find("zelctl: cannot open --from: PostgreSQL store '"), std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("': the database holds no zelcapi state store"), std::string::npos)
      << none.err;
}
