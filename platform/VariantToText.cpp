/*
 * Renders a property Variant as text with one visitor: empty and null give empty text, integers
 * decimal digits, booleans True or False.
 */
#include <string>

#include "platform/Wmi.h"

namespace platform {

std::u16string VariantToText(const Variant& value) {
    struct Visitor {
        std::u16string operator()(std::monostate) const { return {}; }
        std::u16string operator()(VariantNull) const { return {}; }
        std::u16string operator()(const std::u16string& s) const { return s; }
        std::u16string operator()(std::int32_t v) const {
            const std::string s = std::to_string(v);
            // Digits and a minus sign are ASCII, so widening each char is exact.
            return std::u16string(s.begin(), s.end());
        }
        std::u16string operator()(bool b) const { return b ? u"True" : u"False"; }
        std::u16string operator()(VariantUnconvertible) const { throw VariantConversionError(); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace platform
