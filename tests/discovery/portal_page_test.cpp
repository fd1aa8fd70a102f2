// The portal URL in a gateway's page: the forms deployed gateways write,
// character references, and pages that must give nothing.
#include "discovery/portal_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "discovery/portal_url.h"

namespace {

using discovery::htmlUnescape;
using discovery::redirectURLFromPage;

// Runs each page through redirectURLFromPage and compares the optional result whole, so a row can
// ask for a URL or for none. Most rows that find a URL wrap the same u, so that only the form
// around it varies. The rows without a URL sit close to the accepted forms: a comparison instead
// of an assignment, a longer identifier, a quote that never closes.
TEST(PortalPage, EachFormAGatewayWritesGivesItsURL) {
  // The script-escape row spells this URL out by hand: its \/ gives "/" and its \x5f gives "_",
  // two hex digits only, so the 3 after it stays a digit and the text ends in index_3.html. Change
  // u and that row has to change with it.
  const std::string u = "http://10.0.0.1:8080/index_3.html";
  struct Case {
    std::string page;
    // nullopt means the page sends the browser nowhere. An assignment of '' is expected to give
    // nullopt too, not an empty string.
    std::optional<std::string> want;
  } cases[] = {
      {"<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">", u},
      {"<html><head><META HTTP-EQUIV=Refresh CONTENT='0; URL=" + u + "'></head></html>", u},
      {"<meta content=\"3; url='" + u + "'\" http-equiv=\"REFRESH\" />", u},
      {"<meta http-equiv=refresh content=0;url=" + u + ">", u},
      {"<meta http-equiv=\"refresh\" content=\"0, " + u + "\">", u},  // "url=" left out
      {"<script>location.href='" + u + "';</script>", u},
      {"<script>location.href = \"" + u + "\"</script>", u},
      {"<script>\nwindow.location = \"" + u + "\";\n</script>", u},
      {"<script>window.location='" + u + "'</script>", u},
      {"<script>window.location.replace(\"" + u + "\")</script>", u},
      {"<script>top.self.location.href = '" + u + "';</script>", u},
      {"<script>document.location.assign( '" + u + "' );</script>", u},
      {"<script>location.href=`" + u + "`</script>", u},
      // script escapes in the text
      {"<script>location.href=\"http:\\/\\/10.0.0.1:8080\\/index\\x5f3.html\"</script>", u},
      // a relative URL is handed back as it is; the caller resolves it
      {"<script>location.href='/index_9.html'</script>", "/index_9.html"},
      // the first in page order wins, whichever form
      {"<script>location.href='/index_1.html'</script><meta http-equiv=refresh content=\"0;url=/index_2.html\">",
       "/index_1.html"},
      {"<meta http-equiv=refresh content=\"0;url=/index_2.html\"><script>location.href='/index_1.html'</script>",
       "/index_2.html"},
      // white space around the URL goes
      {"<meta http-equiv=\"refresh\" content=\"0; url=  " + u + "  \">", u},
      // nothing that sends the browser on by itself
      {"<html><body><a href=\"" + u + "\">portal</a></body></html>", std::nullopt},
      {"<meta http-equiv=\"refresh\" content=\"30\">", std::nullopt},
      {"<meta name=\"refresh\" content=\"0;url=" + u + "\">", std::nullopt},
      {"<meta http-equiv=\"content-type\" content=\"0;url=" + u + "\">", std::nullopt},
      {"<script>if (location.href == '" + u + "') {}</script>", std::nullopt},
      {"<script>var mylocation = '" + u + "';</script>", std::nullopt},
      {"<script>location.hostname = '10.0.0.1';</script>", std::nullopt},
      {"<script>location.href = base + '/index_1.html';</script>", std::nullopt},
      {"<script>location.href = '" + u, std::nullopt},                   // never closed
      {"<script>location.href = '\n" + u + "'</script>", std::nullopt},  // not on one line
      {"<meta http-equiv=\"refresh\" content=\"0;url=" + u, std::nullopt},
      {"<metadata http-equiv=\"refresh\" content=\"0;url=" + u + "\">", std::nullopt},
      {"<script>location.href = ''</script>", std::nullopt},
      {"", std::nullopt},
      {"Microsoft Connect Test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(redirectURLFromPage(c.page), c.want);
  }
}

// References are resolved in script text as well as in meta attributes, whether decimal, hex or
// named. In the third row &#x3A;&#x2F;&#x2f; becomes "://", with hex digits taken in either case.
TEST(PortalPage, CharacterReferencesInTheURLAreResolved) {
  struct Case {
    std::string page;
    // A plain string is enough because each row expects a URL: an empty optional compares unequal
    // to any string, so a page that gives nothing fails the row without a separate check.
    std::string want;
  } cases[] = {
      {"<meta http-equiv=\"refresh\" content=\"0;url=http://10.0.0.1/index_1.html?a=1&amp;b=2\">",
       "http://10.0.0.1/index_1.html?a=1&b=2"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=http&#58;&#47;&#47;10.0.0.1&#47;index&#95;4.html\">",
       "http://10.0.0.1/index_4.html"},
      {"<script>location.href='http&#x3A;&#x2F;&#x2f;10.0.0.1&sol;index&lowbar;5.html?x=1&#x26;y=2'</script>",
       "http://10.0.0.1/index_5.html?x=1&y=2"},
      // &quot; inside a quoted attribute stands for the quote around the URL
      {"<meta http-equiv=\"refresh\" content=\"0;url=&quot;http://10.0.0.1/index_6.html&quot;\">",
       "http://10.0.0.1/index_6.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(redirectURLFromPage(c.page), c.want);
  }
}

// What cannot be resolved must come back byte for byte. Numeric references become UTF-8, so
// &#x1F600; gives four bytes, while 0, the surrogate D800 and 110000, one past the last code
// point, stay as written. In "&&amp;;" the first & and the last ; are ordinary text and only the
// middle is replaced, giving "&&;".
TEST(PortalPage, HtmlUnescapeResolvesOnlyWhatItKnows) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#20013;&#x6587;", "中文"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&amp", "&amp"},                                      // no ";"
      {"&unknown;", "&unknown;"},                            // not a name we know
      {"&#0;&#xD800;&#x110000;", "&#0;&#xD800;&#x110000;"},  // no character
      {"&#12345678;", "&#12345678;"},                        // too long
      {"&#;&#x;", "&#;&#x;"},
      {"&&amp;;", "&&;"},
      {"100%", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlUnescape(c.in), c.want);
  }
}

TEST(PortalPage, LongRunsOfHalfFormsGiveNothingAndDoNotHideALaterURL) {
  // Appends whole pieces until the page holds at least 64 KiB, so it can run over by less than one
  // piece: "<meta " is 6 bytes, giving 10923 copies and 65538 bytes. The piece must not be empty,
  // or the loop would never end.
  auto repeat = [](const std::string& piece) {
    std::string page;
    while (page.size() < 64 * 1024) page += piece;
    return page;
  };
  EXPECT_EQ(redirectURLFromPage(repeat("<meta ")), std::nullopt);
  EXPECT_EQ(redirectURLFromPage(repeat("location.href=")), std::nullopt);
  EXPECT_EQ(redirectURLFromPage("location.href='" + std::string(64 * 1024, 'a')), std::nullopt);
  EXPECT_EQ(redirectURLFromPage("<meta http-equiv=refresh content=\"0;url=" + std::string(64 * 1024, 'a')),
            std::nullopt);
  // These tags are complete refreshes, but their content is only a delay. The search has to pass
  // over all 1873 of them and still reach the script at the end.
  EXPECT_EQ(redirectURLFromPage(repeat("<meta http-equiv=refresh content=0>") +
                                "<script>location.href='/index_8.html'</script>"),
            "/index_8.html");
}

// Chains the two steps: the URL taken from the page goes to parsePortalURL together with the
// probe. In the last row &#95; and &amp; must be resolved first, giving "page=index_7&x=1"; the
// path has no marker, so the digits after the one in the query are gathered, 7 and then 1, hence
// "71".
TEST(PortalPage, AURLFromAPageFollowsTheLocationRules) {
  // What a page sends the browser to goes through the same parser as a
  // Location: scheme, brackets of an IPv6 address, port, AC ID, and a
  // relative URL resolved against the probe.
  const std::string probe = "http://192.0.2.9:8000/connecttest.txt";
  struct Case {
    std::string page;
    // The host as the parser reports it: an IPv6 address without its brackets, or a name left as a
    // name.
    std::string ip;
    // Without a port in the URL the scheme decides, 443 or 80; a relative URL takes the probe's
    // 8000.
    int64_t port;
    std::string acid;
    bool https;
  } cases[] = {
      {"<meta http-equiv=refresh content=\"0;url=https://[2001:db8::1]:8443/index_2.html\">", "2001:db8::1", 8443, "2",
       true},
      {"<script>location.href='https://[2001:db8::1]/index_2.html'</script>", "2001:db8::1", 443, "2", true},
      {"<script>location.href='http://[::1]:8080/srun/index_7.html'</script>", "::1", 8080, "7", false},
      {"<script>window.location.replace('https://portal.example.edu/index_12.html')</script>", "portal.example.edu",
       443, "12", true},
      {"<meta http-equiv=refresh content=\"0;url=HTTPS://portal.example.edu:4430/a/index_3/b/index_45.html\">",
       "portal.example.edu", 4430, "45", true},
      {"<script>location.href='/index_1.html'</script>", "192.0.2.9", 8000, "1", false},
      {"<script>location.href='portal/index_5.html?x=1&amp;y=2'</script>", "192.0.2.9", 8000, "5", false},
      {"<meta http-equiv=refresh content=\"0;url=http://192.0.2.1/portal?page=index&#95;7&amp;x=1\">", "192.0.2.1", 80,
       "71", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto url = redirectURLFromPage(c.page);
    // Must be an ASSERT, since *url is read below. It leaves the whole test, so the rows after a
    // failing one do not run.
    ASSERT_TRUE(url.has_value());
    // parsePortalURL prints a line for what it finds; it is caught and dropped here. The capture
    // ends before the next ASSERT, because an early return would leave it open and gtest allows
    // only one stdout capture at a time.
    testing::internal::CaptureStdout();
    auto info = discovery::parsePortalURL(*url, probe);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(info.has_value()) << *url;
    EXPECT_EQ(info->ServerIP, c.ip);
    EXPECT_EQ(info->ServerPort, c.port);
    EXPECT_EQ(info->ACID, c.acid);
    EXPECT_EQ(info->UseHTTPS, c.https);
    // The yes-or-no check has to agree with the parser on the same URL and probe.
    EXPECT_TRUE(discovery::namesPortalPage(*url, probe));
  }
}

// One capture spans all four calls, so a line printed by any of them fails the last check. The
// checks before it are EXPECTs, which let the test go on to end the capture even when one fails.
TEST(PortalPage, NamesPortalPageSaysNothingAndNeedsAServerAndAnACID) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(discovery::namesPortalPage("http://10.0.0.1/index_1.html", "http://192.0.2.9/"));
  EXPECT_FALSE(discovery::namesPortalPage("http://10.0.0.1/home.html", "http://192.0.2.9/"));
  // The marker gives an AC ID, but the host is empty, so the marker alone is not enough.
  EXPECT_FALSE(discovery::namesPortalPage("http:///index_1.html", "http://192.0.2.9/"));
  EXPECT_FALSE(discovery::namesPortalPage("http://10.0.0.1:abc/index_1.html", "http://192.0.2.9/"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
