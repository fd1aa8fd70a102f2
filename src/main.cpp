#include "build_config.h"
#include "ui/app.h"

int main() {
  auto app = ui::NewApp(build::kVersion, build::kPlatformType);
  app->Run();
  return 0;
}
