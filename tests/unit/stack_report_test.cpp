/*
 * Pins the exact text, summary line and JSON made from lists of services and projects. The lists
 * are built by hand, so no containers are needed, and a change of a single space or mark fails the
 * comparison.
 */
#include <gtest/gtest.h>

#include "cli/stack_report.h"

namespace vesk::cli {
namespace {

namespace dc = vesk::dockercompose;

TEST(StatusReport, TextLayoutLabelsAndColour) {
  // The fields are name, state, health and status. Status picks the mark, while the wording also
  // draws on the others: an empty health gives plain "running", and of the services that are down
  // only "exited" is named as such.
  std::vector<dc::ServiceStatus> services = {
      {"lb", "running", "", "healthy"},          {"db", "running", "healthy", "healthy"},
      {"cache", "running", "starting", "starting"}, {"store", "running", "unhealthy", "unhealthy"},
      {"mail", "exited", "", "down"},            {"sms", "", "", "down"},
      {"x", "paused", "", "down"}};
  std::vector<dc::ProjectStatus> projects = {
      {"shop", {{"shop-api-1", "api", "running", "healthy", "healthy"},
                {"shop-payment-1", "payment", "exited", "", "down"}}},
      {"blog-long", {{"b-1", "web", "running", "starting", "starting"}, {"b-2", "db", "running", "unhealthy", "unhealthy"}}},
  };
  // Names are padded to the longest in their own section: five characters for services, nine for
  // projects.
  EXPECT_EQ(statusText(services, projects, Colour::Off),
            "Vesk services\n"
            "  \u2713 lb     running\n"
            "  \u2713 db     running (healthy)\n"
            "  \u23f3 cache  starting\n"
            "  \u26a0 store  unhealthy\n"
            "  \u2717 mail   exited\n"
            "  \u2717 sms    not running\n"
            "  \u2717 x      not running\n"
            "\nProjects\n"
            "  \u2713 shop       \u2713 api, \u2717 payment\n"
            "  \u26a0 blog-long  \u23f3 web, \u26a0 db\n");
  // Colour wraps the mark alone, and an empty project list still prints its heading.
  std::string coloured = statusText({{"lb", "running", "", "healthy"}}, {}, Colour::On);
  EXPECT_EQ(coloured, "Vesk services\n  \x1b[32m\u2713\x1b[0m lb  running\n\nProjects\n  none running\n");
}

TEST(StatusReport, SummaryLines) {
  // The summary cases vary by status alone, so the other fields stay empty.
  auto svc = [](const char* status) { return dc::ServiceStatus{"s", "", "", status}; };
  struct Case {
    std::vector<dc::ServiceStatus> services;
    std::string want;
  } cases[] = {
      {{svc("healthy"), svc("healthy")}, ""},
      {{svc("healthy"), svc("starting")}, "Some services are still starting. Re-run in a few seconds.\n"},
      {{svc("down"), svc("starting"), svc("healthy")}, "1 of 3 services not running. Run 'vesk up' to start them.\n"},
      {{svc("unhealthy"), svc("unhealthy"), svc("starting")},
       "2 services unhealthy. Check logs with 'docker compose -f ~/.config/vesk/compose.yml logs <service>'.\n"},
      {{svc("down"), svc("down"), svc("unhealthy")},
       "2 service(s) not running, 1 unhealthy. Run 'vesk up'; check logs for unhealthy services.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusSummary(c.services), c.want);
}

TEST(StatusReport, JSONKeepsEmptyArraysAndEveryKey) {
  // With no services at all the result counts as healthy.
  EXPECT_EQ(statusJSON({}, {}), "{\n  \"overall_healthy\": true,\n  \"services\": [],\n  \"projects\": []\n}\n");
  // Empty strings and an empty container list must still appear with their keys.
  std::string doc = statusJSON({{"db", "", "", "down"}}, {{"p", {}}});
  EXPECT_EQ(doc,
            "{\n  \"overall_healthy\": false,\n  \"services\": [\n    {\n      \"name\": \"db\",\n"
            "      \"state\": \"\",\n      \"health\": \"\",\n      \"status\": \"down\"\n    }\n  ],\n"
            "  \"projects\": [\n    {\n      \"name\": \"p\",\n      \"containers\": []\n    }\n  ]\n}\n");
}

}  // namespace
}  // namespace vesk::cli
