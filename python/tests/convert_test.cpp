// The plain argument converters under a real interpreter: an omitted argument (a null value from
// the binder) keeps the default the caller put in `out`, and a given one is converted or refused
// with the named TypeError.

#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/convert.hpp"
#include "binding/exception_type.hpp"
#include "binding/ref.hpp"

namespace fenra::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string pending_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  Ref text = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  return utf8 != nullptr ? utf8 : "";
}

TEST(Convert, AnOmittedArgumentKeepsItsDefault) {
  std::uint64_t u64 = 300;
  EXPECT_TRUE(to_u64("f", "n", nullptr, u64));
  EXPECT_EQ(u64, 300u);
  std::uint32_t u32 = 7;
  EXPECT_TRUE(to_u32("f", "n", nullptr, u32));
  EXPECT_EQ(u32, 7u);
  std::string text = "dflt";
  EXPECT_TRUE(to_string("f", "s", nullptr, text));
  EXPECT_EQ(text, "dflt");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(Convert, AGivenU64IsConvertedOrRefused) {
  std::uint64_t out = 1;
  Ref big = Ref::steal(PyLong_FromUnsignedLongLong(18446744073709551615ULL));
  ASSERT_TRUE(to_u64("f", "n", big.get(), out));
  EXPECT_EQ(out, 18446744073709551615ULL);

  Ref word = Ref::steal(PyUnicode_FromString("5"));
  EXPECT_FALSE(to_u64("f", "n", word.get(), out));
  EXPECT_EQ(pending_text(), "f() argument 'n' must be int, not str");
  EXPECT_FALSE(to_u64("f", "n", Py_True, out));
  EXPECT_EQ(pending_text(), "f() argument 'n' must be int, not bool");
  Ref negative = Ref::steal(PyLong_FromLong(-1));
  EXPECT_FALSE(to_u64("f", "n", negative.get(), out));
  EXPECT_FALSE(pending_text().empty());
  EXPECT_EQ(out, 18446744073709551615ULL);  // a refusal leaves `out` as it was
}

// A class the interpreter makes is handed out as made; one it refuses is an internal failure
// whose text names the step and whose cause is the interpreter's own error.
TEST(ExceptionType, ARefusedClassIsTheInitializationFailureCausedByTheInterpretersError) {
  Ref made = Ref::steal(new_exception_type("fenra_persist.Probe", PyExc_Exception));
  ASSERT_TRUE(made) << pending_text();
  EXPECT_EQ(PyObject_IsSubclass(made.get(), PyExc_Exception), 1);
  Ref name = Ref::steal(PyObject_GetAttrString(made.get(), "__name__"));
  ASSERT_TRUE(name);
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(name.get(), nullptr), "Probe");
  Ref doc = Ref::steal(PyObject_GetAttrString(made.get(), "__doc__"));
  EXPECT_EQ(doc.get(), Py_None);

  // A name without its module part is refused by the interpreter.
  EXPECT_EQ(new_exception_type("NoModule", PyExc_Exception), nullptr);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Ref held_type = Ref::steal(type);
  Ref held_value = Ref::steal(value);
  Ref held_trace = Ref::steal(trace);
  ASSERT_TRUE(held_value);
  EXPECT_EQ(held_type.get(), PyExc_RuntimeError);
  Ref text = Ref::steal(PyObject_Str(held_value.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr),
               "Failed to initialize new exception type.");
  Ref cause = Ref::steal(PyException_GetCause(held_value.get()));
  ASSERT_TRUE(cause);
  EXPECT_EQ(PyObject_IsInstance(cause.get(), PyExc_SystemError), 1);
  Ref cause_text = Ref::steal(PyObject_Str(cause.get()));
  EXPECT_NE(std::string(PyUnicode_AsUTF8AndSize(cause_text.get(), nullptr)).find("module.class"),
            std::string::npos);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace fenra::py
