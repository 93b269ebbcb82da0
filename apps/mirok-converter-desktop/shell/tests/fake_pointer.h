// The real X pointer moved and pressed through XTest, for drag-and-drop under Xvfb. Kept
// apart because the X headers define macros (Bool, Status) that clash with ours.
#pragma once

namespace mirok::desktop::window::test {

void fake_pointer_move(int x, int y);
void fake_pointer_button(bool pressed);

}  // namespace mirok::desktop::window::test
