// Placeholder until the window lands.
#include "ui/app.h"

namespace ui {

core::Status App::Run() { return core::Fail("the launcher window is not built yet"); }

}  // namespace ui
