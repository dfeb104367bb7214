#pragma once

// The `attr_type` of the attribute catalogue: how the text stored for an attribute is read.
// 0 and 2 hold integers (decimal, "0x" hexadecimal or leading-zero octal), 1 and 3 texts.
// The system settings also know 5, an integer.
using AttributeValueType = int;

inline bool isIntegerAttributeType(AttributeValueType type) {
    return type == 0 || type == 2;
}

inline bool isIntegerSettingType(AttributeValueType type) {
    return type == 0 || type == 2 || type == 5;
}
