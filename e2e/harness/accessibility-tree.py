# Prints every accessible object of the desktop's applications, one per line: the depth as
# indentation, the role and the name. What a screen reader is given, read over the
# accessibility bus of the session it runs in.
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, depth, lines):
    if node is None or depth > 64:
        return
    try:
        lines.append(f"{'  ' * depth}{node.get_role_name()}: {node.get_name() or ''}")
        count = node.get_child_count()
    except Exception:  # the object went away while it was read
        return
    for index in range(count):
        walk(node.get_child_at_index(index), depth + 1, lines)


lines = []
desktop = Atspi.get_desktop(0)
for index in range(desktop.get_child_count()):
    walk(desktop.get_child_at_index(index), 0, lines)
print("\n".join(lines))
