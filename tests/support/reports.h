// Error reports as the fake's message boxes recorded them, one line each:
// "caption | message", the message without the suffix that offers silencing
// (a box without the suffix shows its whole text, so the mismatch is seen).
#pragma once

#include <string>

#include "fake.h"

inline const std::string REPORT_SUFFIX = "\n\nOK = Continue\nCANCEL = Do not show anymore errors";

inline fake_list reports()
{
    fake_list lines;
    for (const fake_box& box : fake_boxes()) {
        std::string text = box.text;
        if (text.ends_with(REPORT_SUFFIX))
            text.resize(text.size() - REPORT_SUFFIX.size());
        lines.push_back(box.caption + " | " + text);
    }
    return lines;
}
