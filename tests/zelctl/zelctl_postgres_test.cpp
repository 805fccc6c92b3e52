// zelctl with a PostgreSQL database as the mirror, on the test binary's private server: the
// mirror keeps the server's tables current and psql answers a jsonb query while saves go on, a
// server restart loses no committed save and the mirror's next save succeeds, state and history
// read the server with --from, a connection string that holds a password is refused without
// being echoed, and a server outage is said once when it begins and once when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "metrics_support.h"
#include "support/postgres_server.h"
#include "support/silent_socket.h"
#include "zelctl_test_support.h"

using namespace zelctl_test;

namespace {

testing::Environment* const server_environment =
    testing::AddGlobalTestEnvironment(new zeltest::postgres_environment);

zeltest::postgres_server& server() { return zeltest::postgres_environment::server(); }

// Debian's psql, its answer unaligned and without headers.
result psql(const std::string& conninfo, const std::string& sql) {
  return zeltest::run_program("/usr/bin/psql", {conninfo, "-X", "-A", "-t", "-c", sql}, "");
}

nlohmann::json summary_of(const result& r) {
  return nlohmann::json::parse(r.out.substr(r.out.find("\n{") + 1));
}

// The number of lines of `text` that contain `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(text)) n += line.find(part) != std::string::npos;
  return n;
}

}  // namespace

TEST(ZelctlPostgres, MirrorKeepsTheTablesThatStateAndHistoryReadBack) {
  const std::string db = server().fresh_database();
  const result r = run({"--simulate", "--rate", "400", "mirror", "--db", db, "--duration", "2.5",
                        "--save-interval", "0.5", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json summary = summary_of(r);
  EXPECT_GE(summary["saves"].get<int>(), 2);
  EXPECT_LT(summary["last-save-written"].get<std::uint64_t>(),
            summary["last-save-records"].get<std::uint64_t>());
  // The summary names the server without a password, as the store does.
  EXPECT_NE(summary["file"].get<std::string>().find("dbname"), std::string::npos) << r.out;

  const result counted = psql(db, "SELECT count(*) FROM jobs");
  ASSERT_EQ(counted.code, 0) << counted.err;
  EXPECT_EQ(std::stoull(counted.out), summary["items"]["jobs"].get<std::uint64_t>());

  const result state = run({"state", "--from", db});
  ASSERT_EQ(state.code, 0) << state.err;
  const nlohmann::json snapshot = nlohmann::json::parse(state.out);
  EXPECT_EQ(snapshot["jobs"].size(), summary["items"]["jobs"].get<std::size_t>());
  const std::string some_job = snapshot["jobs"].begin().key();
  const result by_sql = psql(db, "SELECT record->>'state' FROM jobs WHERE id = '" + some_job + "'");
  ASSERT_EQ(by_sql.code, 0) << by_sql.err;
  EXPECT_EQ(by_sql.out, snapshot["jobs"][some_job]["state"].get<std::string>() + "\n");

  const result history = run({"history", "--from", db, "--kind", "jobs"});
  ASSERT_EQ(history.code, 0) << history.err;
  const nlohmann::json listed = nlohmann::json::parse(history.out);
  EXPECT_FALSE(listed.empty());
  const result stored = psql(db, "SELECT count(*) FROM history WHERE kind = 'job'");
  ASSERT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(std::stoull(stored.out), listed.size());
}

TEST(ZelctlPostgres, PsqlAnswersWhileSavesGoOnAndARestartLosesNoCommittedSave) {
  const std::string db = server().fresh_database();
  process mirror({"--simulate", "--rate", "400", "mirror", "--db", db, "--save-interval", "0.3"});
  ASSERT_TRUE(mirror.wait_for_output("saved ")) << mirror.err();
  // A jsonb query over the jobs, again and again while the mirror saves: every answer whole.
  for (int n = 0; n < 10; ++n) {
    const result by_state =
        psql(db, "SELECT count(*) FILTER (WHERE record ? 'state') = count(*) FROM jobs");
    ASSERT_EQ(by_state.code, 0) << by_state.err;
    EXPECT_EQ(by_state.out, "t\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::uint64_t before = std::stoull(psql(db, "SELECT count(*) FROM jobs").out);
  ASSERT_GT(before, 0u);

  // The server dies as in a crash, in the middle of whatever the mirror was doing.
  server().stop_immediately();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  server().start();
  const std::size_t saves_before = lines_with(mirror.out(), "saved ");
  // The mirror reports the failed save and its next save succeeds on a new connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (lines_with(mirror.out(), "saved ") < saves_before + 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(lines_with(mirror.out(), "saved "), saves_before + 2) << mirror.out() << mirror.err();
  mirror.signal(SIGTERM);
  ASSERT_EQ(mirror.wait(), 0) << mirror.err();
  EXPECT_NE(mirror.err().find("zelctl: mirror: "), std::string::npos) << mirror.err();

  const nlohmann::json summary = nlohmann::json::parse(run({"state", "--from", db, "--count"}).out);
  EXPECT_EQ(std::stoull(psql(db, "SELECT count(*) FROM jobs").out),
            summary["jobs"].get<std::uint64_t>());
  EXPECT_GT(summary["jobs"].get<std::uint64_t>(), 0u);
}

TEST(ZelctlPostgres, ConnectionStringWithAPasswordIsRefusedWithoutEchoingIt) {
  for (const std::string& db : {std::string("postgresql://someone:s3cret-pw@localhost/mirror"),
                                std::string("host=/tmp dbname=mirror password=s3cret-pw")}) {
    const result r = run({"--simulate", "mirror", "--db", db, "--duration", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("PGPASSFILE"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cret-pw"), std::string::npos) << r.out << r.err;
  }
}

TEST(ZelctlPostgres, ServerThatCannotBeReachedIsOneLineAndExitThree) {
  const result r = run({"state", "--from", "host=/nonexistent-dir dbname=mirror"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("zelctl: cannot open --from: PostgreSQL store 'host=/nonexistent-dir "
                        "dbname=mirror': connection to server on socket",
                        0),
            0u)
      << r.err;
}

TEST(ZelctlPostgres, MirrorEndingWhileItsStoreFailsSaysWhatWasNotWrittenAndExitsThree) {
  const std::string db = server().fresh_database() + " connect_timeout=2";
  process mirror({"--simulate", "mirror", "--db", db, "--save-interval", "0.2"});
  ASSERT_TRUE(mirror.wait_for_output("saved ")) << mirror.err();
  server().stop_immediately();
  const bool said =
      mirror.wait_for_error("the mirror's store is failing: ", std::chrono::seconds(60));
  mirror.signal(SIGTERM);
  const int code = mirror.wait();
  server().start();
  ASSERT_TRUE(said) << mirror.err();
  EXPECT_EQ(code, 3) << mirror.err();
  EXPECT_EQ(lines_with(mirror.err(), " was still failing at the end: the last save and "), 1u)
      << mirror.err();
  EXPECT_NE(mirror.out().find("mirror summary"), std::string::npos) << mirror.out();
}

TEST(ZelctlPostgres, ServerOutageIsSaidOnceWhenItGoesAndOnceWhenItIsBack) {
  const std::string db = server().fresh_database() + " connect_timeout=2";
  process mirror({"--simulate", "--rate", "400", "mirror", "--db", db, "--save-interval", "0.2",
                  "--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(mirror.wait_for_output("saved ")) << mirror.err();
  const std::uint16_t metrics_port = zeltest::loopback_port_in(mirror.out());
  ASSERT_NE(metrics_port, 0) << mirror.out();
  server().stop_immediately();
  {
    // While the server is down, a socket in its place takes the mirror's connections and never
    // answers, as a hung server would: each save waits for its connect time-out, and the saves
    // asked for meanwhile find the previous one still running.
    zeltest::silent_socket hung(server().socket_dir() + "/.s.PGSQL.5432");
    ASSERT_TRUE(hung.wait_for_connections(4, std::chrono::seconds(60)))
        << hung.connections() << " connections\n"
        << mirror.out() << mirror.err();
  }
  server().start();
  ASSERT_TRUE(mirror.wait_for_output(" is back after ", std::chrono::seconds(60)))
      << mirror.out() << mirror.err();
  const std::size_t saves_back = lines_with(mirror.out(), "saved ");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_with(mirror.out(), "saved ") < saves_back + 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The metrics count the saves that failed in the outage beside those that committed.
  const zeltest::http_answer scraped = zeltest::http_get(metrics_port, "/metrics");
  ASSERT_EQ(scraped.status, 200) << scraped.body;
  const auto figures = metric_samples(scraped.body);
  EXPECT_GE(figures.at("zelcapi_save_failures_total"), 1) << scraped.body;
  EXPECT_GE(figures.at("zelcapi_saves_total"), static_cast<double>(saves_back + 2)) << scraped.body;
  mirror.signal(SIGTERM);
  ASSERT_EQ(mirror.wait(), 0) << mirror.err();

  // One line when the server went, one when it came back; nothing between. (A save slower than
  // the interval, as the first after the restart may be, is said once it ends: not a failure.)
  const std::string out = mirror.out(), err = mirror.err();
  EXPECT_EQ(lines_with(err, "the mirror's store is failing: "), 1u) << err;
  EXPECT_EQ(lines_of(err).size(),
            1u + lines_with(err, " skipped while the one before was still writing"))
      << err;
  EXPECT_EQ(err.find(db), std::string::npos) << err;
  ASSERT_EQ(lines_with(out, " is back after "), 1u) << out;
  // "... is back after 9.1 s: 41 saves failed or skipped, 12 history writes held ..."
  const std::string back = out.substr(out.find(" is back after "));
  const std::size_t saves_at = back.find(": ") + 2;
  EXPECT_GE(std::stoul(back.substr(saves_at)), 4u) << back;
  EXPECT_NE(back.find(" saves failed or skipped"), std::string::npos) << back;
  EXPECT_NE(back.find(" history writes held"), std::string::npos) << back;
  EXPECT_GE(lines_with(out, "saved "), saves_back + 2) << out;
}
