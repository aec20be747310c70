"""A small host: sets up a Registry the way an application would and prints what it holds."""

import quillet_py


def main() -> None:
    reg = quillet_py.Registry()
    reg.set_profile("standard")
    print("profile:", reg.profile())
    print("require_context:", reg.require_context())
    print("system context:", quillet_py.system_context())


if __name__ == "__main__":
    main()
