/*
 * Checks the access rules in layers: the text of one rule, the decision of a rule set, the reading
 * of a file's text, and a check wired to a policy, counters and a recorded log. Several tests run
 * a table of cases in a loop and stream the case into the failure message, since the failing
 * source line is the same for all of them. Expected refusals and faults are compared as whole
 * strings, so rewording a message in the access code means changing it here too.
 */
#include "app/kestrod/access/access_rules.h"

#include <gtest/gtest.h>

#include "app/kestrod/access/access_check.h"
#include "app/kestrod/access/access_file.h"
#include "app/kestrod/output/tests/recorded_lines.h"

namespace kestro {
namespace {

// Parses a rule that the test expects to be well formed. A bad text fails the test with the
// parser's reason, and the stand-by rule "::/0" then lets the test run on instead of reading an
// empty optional.
AccessRule Rule(AccessVerdict verdict, const std::string& text) {
  std::string why;
  auto rule = AccessRule::Parse(verdict, text, why);
  EXPECT_TRUE(rule) << text << ": " << why;
  return rule ? *rule : AccessRule::Parse(AccessVerdict::kAllow, "::/0", why).value();
}

TEST(AccessRule, MalformedRulesSayWhatIsWrong) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "'' is not an IPv4 or IPv6 address"},
      {"example.com", "'example.com' is not an IPv4 or IPv6 address"},
      {"10.0.0", "'10.0.0' is not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "'/33' is not a prefix length from 0 to 32"},
      {"10.0.0.0/", "'/' is not a prefix length from 0 to 32"},
      {"fd00::/129", "'/129' is not a prefix length from 0 to 128"},
      {"10.0.0.1/8", "10.0.0.1/8 has bits set beyond its prefix; the network is 10.0.0.0/8"},
      {"fd00::1/8", "fd00::1/8 has bits set beyond its prefix; the network is fd00::/8"},
      {"::ffff:10.0.0.0/90", "'/90' is not a prefix length from 96 to 128"},
      {"0@10.0.0.1", "'0' is not a port from 1 to 65535 or a range FIRST-LAST of them"},
      {"65536@10.0.0.1", "'65536' is not a port from 1 to 65535 or a range FIRST-LAST of them"},
      {"22-@10.0.0.1", "'22-' is not a port from 1 to 65535 or a range FIRST-LAST of them"},
      {"+22@10.0.0.1", "'+22' is not a port from 1 to 65535 or a range FIRST-LAST of them"},
      {"@10.0.0.1", "'' is not a port from 1 to 65535 or a range FIRST-LAST of them"},
      {"3009-3000@10.0.0.1", "the port range 3009-3000 ends before it starts"},
      {"22@", "'' is not an IPv4 or IPv6 address"},
      {"fe80::1%lo",
       "'fe80::1%lo' names an interface; rules match link-local clients on every "
       "interface, so write 'fe80::1'"},
      {"22@fe80::%2/10",
       "'fe80::%2' names an interface; rules match link-local clients on "
       "every interface, so write 'fe80::'"},
      {"10.0.0.1%lo",
       "'10.0.0.1%lo' names an interface; rules match link-local clients on "
       "every interface, so write '10.0.0.1'"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(AccessRule::Parse(AccessVerdict::kDeny, c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(AccessRules, DenyRefusesAndAllowRulesAreExhaustiveForTheirPorts) {
  AccessRules rules;
  rules.Add(Rule(AccessVerdict::kAllow, "10.0.0.0/8"));
  rules.Add(Rule(AccessVerdict::kDeny, "10.9.0.0/16"));
  rules.Add(Rule(AccessVerdict::kDeny, "22@192.0.2.7"));
  rules.Add(Rule(AccessVerdict::kAllow, "3000-3009@fd00::/8"));
  rules.Add(Rule(AccessVerdict::kAllow, "3000-3009@::ffff:192.0.2.0/120"));
  // Matches the same client as the deny rule for port 22 above. On port 80 that deny does not
  // cover the port and the client is admitted; on port 22 it refuses, although this allow matches
  // too.
  rules.Add(Rule(AccessVerdict::kAllow, "192.0.2.7"));
  const struct {
    std::string client;
    int port;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {"10.1.2.3", 80, ""},
      {"10.9.1.1", 80, "deny 10.9.0.0/16"},  // a deny wins over an allow that matches
      {"172.16.0.1", 80, "no allow rule matches"},
      {"192.0.2.7", 80, ""},
      {"192.0.2.7", 22, "deny 22@192.0.2.7"},
      {"::ffff:10.1.2.3", 80, ""},  // an IPv4 client on a dual-stack listener
      {"::ffff:10.9.1.1", 80, "deny 10.9.0.0/16"},
      {"fd00::5", 3005, ""},
      {"fd00::5", 3010, "no allow rule matches"},  // outside the rule's range
      {"fe80::1", 3000, "no allow rule matches"},
      {"192.0.2.99", 3009, ""},  // a mapped network written in a rule is IPv4
      {"::ffff:192.0.2.99", 3000, ""},
      {"::1", 80, "no allow rule matches"},  // IPv4 rules never match IPv6 clients
  };
  for (const auto& c : cases) {
    const auto client = ParseClientAddress(c.client);
    ASSERT_TRUE(client) << c.client;
    const auto refusal = rules.Check(*client, c.port);
    // An admitted client has no refusal and compares as the empty string, so one table holds both
    // outcomes and also tells which rule refused.
    EXPECT_EQ(refusal ? refusal->Why() : "", c.refusal) << c.client << " on " << c.port;
  }
}

// A listener on a port the system picked is asked about before its port is
// known (port 0): a rule without ports covers it, a rule with ports never
// names port 0.
TEST(AccessRules, GlobalRulesCoverEveryPortAndPortRulesOnlyTheirOwn) {
  AccessRules rules;
  rules.Add(Rule(AccessVerdict::kDeny, "127.0.0.1"));
  // The widest range a rule can write still starts at 1, whereas a rule without ports covers 0 to
  // 65535. Port 0 is thus the one value that tells the two apart.
  rules.Add(Rule(AccessVerdict::kDeny, "1-65535@127.0.0.2"));
  const auto first = ParseClientAddress("127.0.0.1");
  const auto second = ParseClientAddress("127.0.0.2");
  ASSERT_TRUE(first && second);
  for (const int port : {0, 1, 65535}) EXPECT_TRUE(rules.Check(*first, port)) << port;
  EXPECT_FALSE(rules.Check(*second, 0));
  EXPECT_TRUE(rules.Check(*second, 1));
}

TEST(AccessRules, NoRulesOrOnlyDenyRulesAdmitEveryoneElse) {
  AccessRules rules;
  const auto client = ParseClientAddress("203.0.113.9");
  ASSERT_TRUE(client);
  EXPECT_FALSE(rules.Check(*client, 80));
  // A prefix of 0 compares no bits, so this matches every IPv4 client, but only on port 8080.
  rules.Add(Rule(AccessVerdict::kDeny, "8080@0.0.0.0/0"));
  EXPECT_FALSE(rules.Check(*client, 80));
  EXPECT_TRUE(rules.Check(*client, 8080));
  // The client matches this network, yet for port 80 the rule is skipped before it can count as an
  // allow rule. Were it counted, port 80 would turn into a port with an allow list and refuse the
  // client.
  rules.Add(Rule(AccessVerdict::kAllow, "443@203.0.113.0/24"));
  EXPECT_FALSE(rules.Check(*client, 80)) << "allow rules of another port do not apply";
}

TEST(AccessFile, ReadsRulesCommentsAndBlankLines) {
  AccessRules rules;
  // Covers indentation, a comment after a rule, a CRLF line end and a tab between the verb and the
  // rule. The tab must not survive into the rule's text, which is rebuilt with a single space.
  ASSERT_EQ(ParseAccessText("access",
                            "# who may come in\n\n  allow 10.0.0.0/8  # the LAN\r\n"
                            "deny\t22@10.0.0.9\n",
                            rules),
            "");
  EXPECT_EQ(rules.Size(), 2u);
  const auto client = ParseClientAddress("10.0.0.9");
  ASSERT_TRUE(client);
  EXPECT_EQ(rules.Check(*client, 22)->Why(), "deny 22@10.0.0.9");
}

// inet_pton stops at a NUL: unchecked, "0.0.0.0<NUL>x/0" would allow every
// IPv4 client. A NUL anywhere in the file, a comment too, names its line.
TEST(AccessFile, ANulByteIsAnErrorNamingItsLine) {
  std::string why;
  EXPECT_FALSE(AccessRule::Parse(AccessVerdict::kAllow, std::string("0.0.0.0\0x/0", 11), why));
  EXPECT_FALSE(ParseClientAddress(std::string("10.0.0.1\0", 9)));
  for (const std::string& text : {std::string("deny 10.0.0.1\nallow 0.0.0.0\0x/0\n", 32),
                                  std::string("deny 10.0.0.1\n# a \0 comment\n", 28)}) {
    AccessRules rules;
    // A rule already in place shows that a failed read neither adds to the set nor empties it,
    // even though the first line of each text is a good rule.
    rules.Add(Rule(AccessVerdict::kDeny, "192.0.2.1"));
    EXPECT_EQ(ParseAccessText("access", text, rules),
              "kestrod: access:2: a NUL byte, which no rule holds");
    EXPECT_EQ(rules.Size(), 1u) << "unchanged";
  }
}

TEST(AccessFile, AWrongLineIsNamedAndChangesNothing) {
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"allow 10.0.0.0/8\npermit 10.0.0.1\n",
       "kestrod: rules:2: expected 'allow RULE' or 'deny RULE', not 'permit 10.0.0.1'"},
      {"\n\nallow\n", "kestrod: rules:3: expected 'allow RULE' or 'deny RULE', not 'allow'"},
      {"deny 10.0.0.1 10.0.0.2\n",
       "kestrod: rules:1: expected 'allow RULE' or 'deny RULE', not 'deny 10.0.0.1 10.0.0.2'"},
      {"deny 10.0.0.256\n", "kestrod: rules:1: '10.0.0.256' is not an IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    AccessRules rules;
    rules.Add(Rule(AccessVerdict::kDeny, "192.0.2.1"));
    EXPECT_EQ(ParseAccessText("rules", c.text, rules), c.fault);
    EXPECT_EQ(rules.Size(), 1u) << c.text;
  }
  AccessRules rules;
  EXPECT_EQ(LoadAccessFile("/nonexistent/access", rules),
            "kestrod: cannot read /nonexistent/access: No such file or directory");
}

TEST(AccessCheck, RefusesCountsAndLogsWithTheRuleAndTakesNewRulesAtOnce) {
  const auto policy = std::make_shared<AccessPolicy>();
  const auto program = std::make_shared<ProgramCounters>();
  const auto counters = ProgramCounters::AddMapping(program, {"", 8080, "backend", 80});
  const auto lines = std::make_shared<testing::RecordedLines>();
  AccessCheck check(policy, 8080, counters, lines, "8080 -> backend:80");

  // A new policy starts with an empty rule set, which admits everyone.
  EXPECT_EQ(check.Admit("10.0.0.1", 5000), Admission::kAdmit);
  auto rules = std::make_shared<AccessRules>();
  rules->Add(Rule(AccessVerdict::kDeny, "8080@10.0.0.0/8"));
  // The check was built before these rules existed; it asks the policy anew for each client, so
  // the very next one meets them.
  policy->Set(rules);
  EXPECT_EQ(check.Admit("10.0.0.1", 5001), Admission::kRefuse);
  EXPECT_EQ(check.Admit("::ffff:10.0.0.2", 5002), Admission::kRefuse);
  EXPECT_EQ(check.Admit("::1", 5003), Admission::kAdmit);
  EXPECT_EQ(counters->RefusedTotal(), 2);
  EXPECT_EQ(program->RefusedTotal(), 2);
  EXPECT_EQ(lines->Of(Stream::kErr),
            (std::vector<std::string>{
                "refused: 10.0.0.1:5001 on 8080 -> backend:80: deny 8080@10.0.0.0/8",
                "refused: [::ffff:10.0.0.2]:5002 on 8080 -> backend:80: deny "
                "8080@10.0.0.0/8"}));
}

// The stack writes a link-local client with the interface it came in on,
// by name or by number; the rules see the address alone, and refuse only
// what they name.
TEST(AccessCheck, LinkLocalClientsAreCheckedWithoutTheirInterface) {
  const struct {
    std::string rule;
    AccessVerdict verdict;
    Admission admission;
  } cases[] = {
      {"198.51.100.7", AccessVerdict::kDeny, Admission::kAdmit},
      {"fe80::/10", AccessVerdict::kAllow, Admission::kAdmit},
      {"fe80::1", AccessVerdict::kDeny, Admission::kRefuse},
      {"fe80::2", AccessVerdict::kDeny, Admission::kAdmit},
      {"fd00::/8", AccessVerdict::kAllow, Admission::kRefuse},
  };
  // A single allow rule shuts out whoever it does not match, so fd00::/8 refuses the fe80 clients;
  // a deny rule that does not match admits them. The log is null here, so refusals must also work
  // without one.
  for (const auto& c : cases) {
    const auto policy = std::make_shared<AccessPolicy>();
    auto rules = std::make_shared<AccessRules>();
    rules->Add(Rule(c.verdict, c.rule));
    policy->Set(rules);
    const auto program = std::make_shared<ProgramCounters>();
    AccessCheck check(policy, 8080, ProgramCounters::AddMapping(program, {"", 8080, "b", 80}),
                      nullptr, "8080 -> b:80");
    for (const char* client : {"fe80::1%lo", "fe80::1%2", "fe80::1"}) {
      EXPECT_EQ(check.Admit(client, 40000), c.admission) << client << " and " << c.rule;
    }
  }
  // The suffix is cut only when a colon comes before the '%'. Here it stays, and the text is no
  // address.
  EXPECT_FALSE(ParseClientAddress("10.0.0.1%lo")) << "IPv4 has no interface to name";
}

}  // namespace
}  // namespace kestro
