// The class names of the two run-time type information layouts
// (kestrin_typename.h): what each grammar names, and the texts it must
// refuse, since they come from memory nobody vouches for.
#include <gtest/gtest.h>

#include <string>

#include "kestrin_typename.h"

namespace {

struct NameCase {
  const char *stored;
  const char *name; // null: no name
};

std::string Demangled(const char *mangled) {
  char name[512];
  return KestrinDemangleClassName(mangled, name, sizeof name) != 0 ? name : "";
}

std::string Undecorated(const char *decorated) {
  char name[512];
  return KestrinUndecorateClassName(decorated, name, sizeof name) != 0 ? name : "";
}

TEST(ItaniumNames, NamesClassTypes) {
  const NameCase cases[] = {
      {"6Circle", "Circle"},
      {"N3app12OrderServiceE", "app::OrderService"},
      {"*N12_GLOBAL__N_16HiddenE", "(anonymous namespace)::Hidden"},
      {"N3app3BoxIiEE", "app::Box<int>"},
      {"N3app3BoxIPKNS_5OrderEEE", "app::Box<app::Order const*>"},
      {"N3app3BoxINS0_IcEEEE", "app::Box<app::Box<char> >"},
      {"N3app4GridINS_3BoxIiEELi3EEE", "app::Grid<app::Box<int>, 3>"},
      {"N3app4GridINS_5OrderELin2EEE", "app::Grid<app::Order, -2>"},
      {"N3app3DuoIPNS_5OrderES2_EE", "app::Duo<app::Order*, app::Order*>"},
      {"N3app3BoxINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEE",
       "app::Box<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >"},
      {"St13runtime_error", "std::runtime_error"},
      {"St9bad_alloc", "std::bad_alloc"},
      {"Si", "std::istream"},
      {"N3app5TupleIJicEEE", "app::Tuple<int, char>"},
      {"N3app5TupleIJEEE", "app::Tuple<>"},
      {"N3app4FlagILb1EEE", "app::Flag<true>"},
      {"N3app4SizeILj7EEE", "app::Size<7u>"},
      {"N3app3BoxIRKiEE", "app::Box<int const&>"},
      {"N3app3BoxIDnEE", "app::Box<decltype(nullptr)>"},
      {"N3app5OuterIiE5InnerE", "app::Outer<int>::Inner"},
      {"N3app4NameB5cxx11E", "app::Name[abi:cxx11]"},
      {"3BoxIS_E", "Box<Box>"},
  };
  for (const NameCase &c : cases)
    EXPECT_EQ(c.name, Demangled(c.stored)) << c.stored;
}

TEST(ItaniumNames, RefusesWhatIsNoClassName) {
  const std::string deep = std::string(200, 'P') + "3Foo";
  const std::string nestedDeep = "N3app3Box" + std::string(100, 'I') + "i" + std::string(100, 'E');
  const char *const refused[] = {
      "",
      "N3app6Circ",       // truncated inside a name
      "N3app6Circle",     // no E
      "N3app6CircleEXX",  // more after the name
      "N3app6Cir\x01leE", // a control byte
      "N3app6Cir-leE",    // punctuation
      "3Fo",              // the length runs past the end
      "03Foo",            // a leading zero
      "NS_3FooE",         // a substitution before any was made
      "N3app3BoxIS1_EE",  // one that does not exist yet
      "Z4mainE5Local",    // a local class
      "FvvE",             // a function type
      "PN3app5OrderE",    // a pointer is no class
      "i",                // a built-in type
      "N3app3BoxIEE",     // empty arguments
      "N3app3BoxIXadL_Z1fEEEE", // an expression argument
      "N3appKE",          // qualifiers of a member function
      "NE",
      "St",
      "N3app4FlagILb2EEE", // a bool that is neither
      "N3app5\xc3\xa9l\xc3\xa8ve", // not ASCII
      "\x89PNG\r\n\x1a\n",
      "H\x8b\x05\x00",
      deep.c_str(),
      nestedDeep.c_str(),
  };
  for (const char *text : refused)
    EXPECT_EQ("", Demangled(text)) << text;
}

TEST(ItaniumNames, RefusesANameLongerThanItsRoom) {
  char name[8];
  EXPECT_EQ(0u, KestrinDemangleClassName("N3app12OrderServiceE", name, sizeof name));
  EXPECT_EQ(6u, KestrinDemangleClassName("6Circle", name, sizeof name));
  // A name longer than the work room, and one repeated past it.
  const std::string part = "900" + std::string(900, 'a');
  EXPECT_EQ("", Demangled(("N" + part + part + part + "E").c_str()));
  EXPECT_EQ("", Demangled(("N3app3BoxI" + part + "S1_S1_EE").c_str()));
  static char wide[4096];
  EXPECT_EQ(1812u,
            KestrinDemangleClassName(("N3app3BoxI" + part + "S1_EE").c_str(), wide, sizeof wide));
}

TEST(MsvcNames, NamesClassTypes) {
  const NameCase cases[] = {
      {".?AVCircle@@", "Circle"},
      {".?AUOrder@app@@", "app::Order"},
      {".?AVOrderService@app@@", "app::OrderService"},
      {".?AV?$Box@H@app@@", "app::Box<int>"},
      {".?AV?$Box@PBUOrder@app@@@app@@", "app::Box<app::Order const*>"},
      {".?AV?$Box@V?$Box@D@app@@@app@@", "app::Box<app::Box<char> >"},
      {".?AU?$Grid@V?$Box@H@app@@$02@app@@", "app::Grid<app::Box<int>, 3>"},
      {".?AU?$Grid@UOrder@app@@$0?1@app@@", "app::Grid<app::Order, -2>"},
      {".?AU?$Grid@UOrder@app@@$0BA@@app@@", "app::Grid<app::Order, 16>"},
      {".?AU?$Duo@PAUOrder@app@@PAU12@@app@@", "app::Duo<app::Order*, app::Order*>"},
      {".?AU?$Duo@PAUOrder@app@@0@app@@", "app::Duo<app::Order*, app::Order*>"},
      {".?AV?$Impl@J@detail@app@@", "app::detail::Impl<long>"},
      {".?AUHidden@?A0x1a2b3c4d@@", "(anonymous namespace)::Hidden"},
      {".?AUHidden@?A0x7EE2D738@@", "(anonymous namespace)::Hidden"},
      {".?AV?$Box@_N@app@@", "app::Box<bool>"},
      {".?AV?$Box@AEBH@app@@", ""}, // a 64-bit reference: not this layout
      {".?AV?$Box@ABH@app@@", "app::Box<int const&>"},
      {".?AVInner@?$Outer@H@app@@", "app::Outer<int>::Inner"},
  };
  for (const NameCase &c : cases)
    EXPECT_EQ(c.name, Undecorated(c.stored)) << c.stored;
}

TEST(MsvcNames, RefusesWhatIsNoClassName) {
  std::string deep = ".?AV?$Box@";
  for (int i = 0; i < 60; ++i)
    deep += "V?$Box@";
  const char *const refused[] = {
      "",
      ".?AVCircle",         // no terminator
      ".?AVCircle@",        // one @ short
      ".?AVCircle@@@",      // more after the name
      ".?AVCir cle@@",      // a space
      ".?AV@@",             // an empty name
      ".?AV0@@",            // a back-reference to nothing
      ".?AW4Colour@@",      // an enum
      ".?AH",               // a built-in type
      "?AVCircle@@",        // no leading dot
      ".?AV?$Box@@app@@",   // no arguments
      ".?AV?$Box@P6AXXZ@app@@", // a function pointer
      ".?AV?1??main@@YAHXZ@Local@@", // a local class
      ".?AVA@?A0xZZ@@",     // a bad anonymous namespace
      deep.c_str(),
  };
  for (const char *text : refused)
    EXPECT_EQ("", Undecorated(text)) << text;
}

} // namespace
