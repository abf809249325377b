// orvane.common.extendEncoder: a JSON encoder for date/time and Decimal values.
#include "orv/module.hpp"

namespace {

// An integral Decimal with more digits than this is written as a float: turning it into an int
// costs time that grows faster than its text (1e400000 is 9 characters and takes seconds), and
// Python writes no int of more than 4300 digits as text by default.
constexpr long kMaxIntDigits = 4300;

constexpr const char* Enc_doc = R"(
    @des: json序列化时支持datetime/date/time(ISO 8601)和Decimal
    )";

// datetime, date and time as ISO 8601 text; Decimal as a number (int when integral and not
// too long, else float); anything else as JSONEncoder does
py::object Enc_default(Args<"self", "o"> a) {
    auto& [self, o] = a;
    py::object dt = G("datetime");
    for (const char* kind : {"datetime", "date", "time"})
        if (py::isinstance(o, dt.attr(kind))) return o.attr("isoformat")();
    if (py::isinstance(o, G("decimal").attr("Decimal"))) {
        if (orv::truthy(o.attr("is_finite")()) && orv::eq(o, o.attr("to_integral_value")()) &&
            (orv::truthy(o.attr("is_zero")()) || o.attr("adjusted")().cast<long>() < kMaxIntDigits))
            return py::int_(o);
        return py::float_(o);
    }
    return G("json").attr("JSONEncoder").attr("default")(self, o);
}

}  // namespace

PYBIND11_MODULE(extendEncoder, m) {
    M.init(m);
    M.import("datetime");
    M.import("decimal");
    M.import("json");
    orv::Class(M, "DatetimeJSONEncoder", py::make_tuple(M.g("json").attr("JSONEncoder")), Enc_doc)
        .def<Enc_default>("default", {"o"}, nullptr);
}
