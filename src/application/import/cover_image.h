#pragma once
// The decode proof of a downloaded cover picture: the bytes must decode as a picture in a format
// the image library recognises by content. This is the one unit outside the window that uses Qt's
// image readers (QtGui, no window system needed); it is built as a library of its own so that the
// rest of the core never sees a QtGui header.
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::application::covers {

// Decodes the picture; false when it is not one, is damaged, or has a side longer than
// `max_side` pixels (read from the header first, before any pixel is decoded). Safe on any
// thread; no application object is needed.
bool decodes_as_picture(std::string_view bytes, int max_side);

// The formats the image readers of this process recognise (lower case, such as "png", "webp").
std::vector<std::string> picture_formats();

}  // namespace corvalen::application::covers
