/*
 * Checks lookup by name, creation, ordering and duplicate handling in the class registries. The
 * shape tests read a registry that must already hold Circle and Square when they run, as they add
 * neither themselves. The other tests fill registries under their own tags, because each tag has
 * one registry that lasts for the whole process and names cannot be removed from it.
 */
#include "base/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/registry_test_classes.h"

namespace zelvar {
namespace {

using ShapeRegistry = zudu::ClassRegistry<TestShape>;

// Takes ownership of the new object; an unknown name gives an empty pointer. The cast from void*
// is valid only because the factory converted the object to its registered base, here TestShape,
// before dropping the type.
std::unique_ptr<TestShape> NewShape(const std::string& name) {
  return std::unique_ptr<TestShape>(static_cast<TestShape*>(
      zudu::ClassRegistryInstance<test_shape_registryRegistryTag>()
          .DoGetObject(name)));
}

TEST(RegistryTest, LibraryRegistrationsAreFoundByName) {
  std::unique_ptr<TestShape> circle = NewShape("Circle");
  ASSERT_NE(circle, nullptr);
  EXPECT_EQ(circle->Describe(), "round");
  std::unique_ptr<TestShape> square = NewShape("Square");
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->Describe(), "four sides");
}

// Both objects are alive when compared, so equal addresses could only mean a shared instance, not
// reused memory.
TEST(RegistryTest, EachLookupCreatesANewObject) {
  std::unique_ptr<TestShape> a = NewShape("Circle");
  std::unique_ptr<TestShape> b = NewShape("Circle");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
}

// Names are compared exactly: case and surrounding spaces count.
TEST(RegistryTest, UnknownNamesGiveNull) {
  for (const char* name : {"circle", "Circle ", " Circle", "", "Triangle"}) {
    EXPECT_EQ(NewShape(name), nullptr) << "'" << name << "'";
  }
}

TEST(RegistryTest, NamesInRegistrationOrder) {
  const ShapeRegistry& registry =
      zudu::ClassRegistryInstance<test_shape_registryRegistryTag>();
  // ClassName does not check its index, so a wrong count must stop the test first.
  ASSERT_EQ(registry.ClassCount(), 2u);
  EXPECT_EQ(registry.ClassName(0), "Circle");
  EXPECT_EQ(registry.ClassName(1), "Square");
}

// Registries of their own for the tests below.
struct Animal {
  // Objects are deleted through Animal pointers, which needs a virtual destructor; it also makes
  // the dynamic_cast below possible.
  virtual ~Animal() = default;
};
struct Zebra : Animal {};
struct Ant : Animal {};
struct Moose : Animal {};
// All three share one registry type; the distinct tags are what give each its own instance.
ZUDU_DEFINE_REGISTRY(order_registry, Animal);
ZUDU_DEFINE_REGISTRY(other_registry, Animal);
ZUDU_DEFINE_REGISTRY(duplicate_registry, Animal);

TEST(RegistryTest, OrderIsRegistrationNotAlphabet) {
  auto& registry = zudu::ClassRegistryInstance<order_registryRegistryTag>();
  registry.DoAddClass("Zebra", &zudu::ClassRegistry_NewObject<Animal, Zebra>);
  registry.DoAddClass("Ant", &zudu::ClassRegistry_NewObject<Animal, Ant>);
  registry.DoAddClass("Moose", &zudu::ClassRegistry_NewObject<Animal, Moose>);
  ASSERT_EQ(registry.ClassCount(), 3u);
  EXPECT_EQ(registry.ClassName(0), "Zebra");
  EXPECT_EQ(registry.ClassName(1), "Ant");
  EXPECT_EQ(registry.ClassName(2), "Moose");
  std::unique_ptr<Animal> ant(static_cast<Animal*>(registry.DoGetObject("Ant")));
  // Shows that the name led to its own factory, not just to some Animal.
  EXPECT_NE(dynamic_cast<Ant*>(ant.get()), nullptr);
}

// The ordering test also adds "Zebra"; if the tags shared one map, the second addition would
// abort.
TEST(RegistryTest, SameNameInTwoRegistriesIsNoConflict) {
  zudu::ClassRegistryInstance<other_registryRegistryTag>().DoAddClass(
      "Zebra", &zudu::ClassRegistry_NewObject<Animal, Zebra>);
  EXPECT_EQ(zudu::ClassRegistryInstance<other_registryRegistryTag>().ClassCount(),
            1u);
}

TEST(RegistryTest, SystemRegistriesStartEmpty) {
  EXPECT_EQ(zudu::ClassRegistryInstance<postprocessor_registryRegistryTag>()
                .DoGetObject("NoiseFilter"),
            nullptr);
  EXPECT_EQ(
      zudu::ClassRegistryInstance<lm_rescorer_registryRegistryTag>().ClassCount(),
      0u);
  EXPECT_EQ(zudu::ClassRegistryInstance<graph_manager_registryRegistryTag>()
                .ClassCount(),
            0u);
}

// Runs only in the death test's child process, so the parent's registry stays empty. The two
// factories differ, which shows that the name alone makes a duplicate.
void RegisterTwice() {
  auto& registry = zudu::ClassRegistryInstance<duplicate_registryRegistryTag>();
  registry.DoAddClass("NoiseFilter", &zudu::ClassRegistry_NewObject<Animal, Ant>);
  registry.DoAddClass("NoiseFilter",
                      &zudu::ClassRegistry_NewObject<Animal, Zebra>);
}

TEST(RegistryDeathTest, DuplicateNameAborts) {
  // abort ends the child by signal, not with an exit code. The anchors require the message to be
  // all that is written to standard error.
  EXPECT_EXIT(RegisterTwice(), ::testing::KilledBySignal(SIGABRT),
              "^ClassRegister: class NoiseFilter already registered\\. One "
              "possibility: Duplicated class definition \\(maybe the same "
              "source file\\) is being linked into more than one shared "
              "libraries or both shared library and executable\n$");
}

}  // namespace
}  // namespace zelvar
