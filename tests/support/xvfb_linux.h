// An X server of the test's own (Xvfb, Linux only), and screenshots of it.
#pragma once

#include <string>

#include "support/child_process_linux.h"

namespace testsupport {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts Xvfb with one screen of that size ("800x600x24") and waits until
  // it takes connections; false when no attempt came up. The display number
  // is picked at random: tests run side by side, and inside a network
  // namespace Xvfb's own choice (-displayfd) does not see the displays of
  // the others. When another X server takes the same number at the same
  // moment, this one gives up and it starts over on a fresh number.
  bool start(const std::string& screen = "1024x768x24");
  void stop();
  // ":N" once started.
  const std::string& display() const { return display_; }

  // Adds X resource lines ("Xft.dpi: 192") to the screen's resource
  // database, as `xrdb -merge` does (without needing xrdb): a line for a
  // name already there replaces it. Programs read the database when they
  // connect, so this comes before they start. True when written.
  bool mergeResources(const std::string& lines) const;

  // The whole screen as a PNG file (ImageMagick's import); true when written.
  bool screenshot(const std::string& pngPath) const;

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace testsupport
