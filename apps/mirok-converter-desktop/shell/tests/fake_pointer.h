// The real X pointer moved and pressed through XTest, for drag-and-drop and clicks under
// Xvfb. Kept
// apart because the X headers define macros (Bool, Status) that clash with ours.
#pragma once

namespace mirok::desktop::window::test {

void fake_pointer_move(int x, int y);
// Button 1 is the left button, 2 the middle one.
void fake_pointer_button(bool pressed, unsigned button = 1);

}  // namespace mirok::desktop::window::test
