// Wired-interface discovery and the 802.1X profile, without any tool.
#include <gtest/gtest.h>

#include "links/dot1x.h"
#include "links/link_fixtures.h"
#include "links/wired_iface.h"

namespace {

using linktest::FakeNetDir;

// Every interface here has a carrier, so only its name can rule it out. "mybridge" and "xvir" show
// that the words count anywhere in the name, not just at its start.
TEST(FindPhysicalIface, SkipsLoopbackVirtualBridgeAndTunnelNames) {
  FakeNetDir net;
  for (const char* name : {"lo", "virbr0", "docker0", "br-1a2b", "tun0", "tap0", "mybridge", "xvir"}) {
    net.add(name, "1\n", "00:00:00:00:00:01\n");
  }
  auto none = links::findPhysicalIface(net.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "无可用接口");

  // veth12 holds none of the words, lo0 is not exactly "lo".
  net.add("veth12", "1\n", "  02:42:ac:11:00:02 \n");
  auto veth = links::findPhysicalIface(net.path());
  ASSERT_TRUE(veth.ok()) << veth.error();
  EXPECT_EQ(veth->Name, "veth12");
  EXPECT_EQ(veth->Mac, "02:42:ac:11:00:02");

  // A carrier of "1" without a line feed is enough. The empty address makes add write no address
  // file. veth12 is still present and up, but lo0 sorts before it and wins.
  net.add("lo0", "1", "");
  auto lo0 = links::findPhysicalIface(net.path());
  ASSERT_TRUE(lo0.ok());
  EXPECT_EQ(lo0->Name, "lo0");
  EXPECT_EQ(lo0->Mac, "");  // unreadable address: empty
}

TEST(FindPhysicalIface, CarrierDecidesThenNameOrder) {
  FakeNetDir net;
  // eth0 sorts before eth1 but reads 0, so a missing link outweighs name order.
  net.add("eth0", "0\n", "aa:aa:aa:aa:aa:00");
  net.add("eth1", "1\n", "aa:aa:aa:aa:aa:01");
  net.add("enp0s3", nullptr, "aa:aa:aa:aa:aa:02");  // carrier unreadable: down
  net.add("eth9", "", "aa:aa:aa:aa:aa:09");         // empty carrier: down
  auto r = links::findPhysicalIface(net.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "eth1");

  net.add("eth10", "1\n", "aa:aa:aa:aa:aa:10");
  // Added last and still chosen over eth1 and eth10, so the order of creation plays no part.
  net.add("em1", "1\n", "aa:aa:aa:aa:aa:e1");  // sorts first of all
  r = links::findPhysicalIface(net.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "em1");
  EXPECT_EQ(r->Mac, "aa:aa:aa:aa:aa:e1");
}

TEST(FindPhysicalIface, UnreadableDirectoryIsAnError) {
  FakeNetDir net;
  if (platform::kIsWindows) GTEST_SKIP() << "a missing directory means: ask the adapter list";
  std::string missing = net.dir / "absent";
  auto r = links::findPhysicalIface(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + missing + ": no such file or directory");

  // A path that exists but is no directory must keep its own system text, distinct from that of a
  // missing one.
  std::string file = net.dir / "plain-file";
  platform::WriteFile(file, "x", 0644);
  r = links::findPhysicalIface(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + file + ": not a directory");
}

TEST(PickAdapter, WiredUpAndNotVirtualByNameOrDescription) {
  using A = platform::NetAdapter;
  // The last two fields are wired and up. Each unwanted row fails in its own way: Wi-Fi is not
  // wired, "以太网 3" and "Ethernet 2" have ordinary names and are given away only by their
  // descriptions, and the Intel "Ethernet" has no link. That leaves the Broadcom adapter.
  std::vector<A> adapters = {
      {"Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "11:11:11:11:11:11", false, true},
      {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", "22:22:22:22:22:22", true, true},
      {"以太网 3", "TAP-Windows Adapter V9", "33:33:33:33:33:33", true, true},
      {"Ethernet 2", "VirtualBox Host-Only Ethernet Adapter", "44:44:44:44:44:44", true, true},
      {"以太网", "Broadcom NetXtreme Gigabit Ethernet", "55:55:55:55:55:55", true, true},
      {"Ethernet", "Intel(R) Ethernet Connection I219-V", "66:66:66:66:66:66", true, false},
  };
  auto r = links::pickAdapter(adapters);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Name, "以太网");
  EXPECT_EQ(r->Mac, "55:55:55:55:55:55");

  adapters[4].up = false;  // the only real wired adapter left has no link
  r = links::pickAdapter(adapters);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无可用接口");

  // The same row that was passed over before is now picked, which shows that its link state alone
  // had kept it out.
  adapters[5].up = true;
  r = links::pickAdapter(adapters);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "Ethernet");
}

// Each special character is escaped exactly once: < becomes &lt;, and its ampersand must not turn
// into &amp; in a second pass. Quotes and the line feed become numeric references, while the space
// before the line feed stays, since it belongs to the password.
TEST(Profile8021x, CarriesTheSettingsAndEscapesTheCredentials) {
  std::string xml = links::build8021xProfile("u<1>&\"'", "p&<w>\"'d \n");
  // Finding the declaration at position 0 proves that nothing precedes it; XML allows no text, not
  // even a blank, before it.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  for (const char* part : {
           "<LANProfile xmlns=\"http://www.microsoft.com/networking/LAN/profile/v1\">",
           "<OneXEnforced>true</OneXEnforced>",
           "<OneXEnabled>true</OneXEnabled>",
           "<authMode>user</authMode>",
           "<Type xmlns=\"http://www.microsoft.com/provisioning/EapCommon\">4</Type>",
           "<Type>4</Type>",
           "<UseWinLogonCredentials>false</UseWinLogonCredentials>",
           "<Name>u&lt;1&gt;&amp;&#34;&#39;</Name>",
           "<Password>p&amp;&lt;w&gt;&#34;&#39;d &#xA;</Password>",
           "</LANProfile>\n",
       }) {
    // Each fragment is searched for on its own, so their order and nesting are not checked.
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }
  // Nothing unescaped from the credentials is left in the document.
  EXPECT_EQ(xml.find("u<1>"), std::string::npos);
  EXPECT_EQ(xml.find("p&<"), std::string::npos);
}

}  // namespace
