// The portal URL in a gateway's own page. Many gateways answer an
// intercepted request not with a redirect but with a small page (200, or a
// 3xx without Location) that sends the browser on by a meta refresh or a
// line of script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace discovery {

// The first URL, in page order, that one of these sends the browser to:
//   <meta http-equiv="refresh" content="0;url=...">  (any letter case,
//       quotes optional, "url=" optional)
//   location.href = '...'   window.location = "..."   top.self.location.href='...'
//   location.replace("...")   location.assign('...')   (any prefix before
//       "location", either quote)
// with HTML character references (&amp; &#38; &#x26; ...) resolved and
// surrounding white space removed. None when the page has no such URL. The
// caller bounds the page; the walk is linear in its length.
std::optional<std::string> redirectURLFromPage(std::string_view page);

// Resolves HTML character references: the named ones a URL may carry
// (&amp; &lt; &gt; &quot; &apos; &sol; &colon; &equals; &quest; &lowbar;
// &period; &num; &percnt; &nbsp;) and numeric ones (&#38; &#x26;), each
// with its ";". Anything else stays as it is.
std::string htmlUnescape(std::string_view s);

}  // namespace discovery
