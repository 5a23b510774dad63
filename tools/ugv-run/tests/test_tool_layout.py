"""The include layout of tools/ (tool_layout.py): the tree as it is passes;
an include that runs up the tree or names a header twice is caught."""
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_layout  # noqa: E402

REPO = Path(os.environ.get("UGV_SOURCE_DIR", Path(__file__).resolve().parents[3]))


def tree(test: unittest.TestCase, files: dict[str, str]) -> Path:
    root = Path(tempfile.mkdtemp(prefix="ugv-layout-"))
    test.addCleanup(shutil.rmtree, root)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


class Layout(unittest.TestCase):
    def test_the_tree_follows_the_table(self):
        faults, edges = tool_layout.check(REPO)
        self.assertEqual(faults, [])
        # The guard sees the arrows it is there for (not a tree it failed to read).
        self.assertIn(("tools/ugv-run/src/sources", "tools/mavlink"), edges)
        self.assertIn(("tools/ugv-run/view", "tools/ugv-run/src"), edges)

    def test_table_is_a_tree(self):
        self.assertEqual(tool_layout.circles(tool_layout.ALLOWED), [])
        self.assertEqual(tool_layout.circles({"a": ["b"], "b": ["c"], "c": ["a"]}), [["a", "b", "c", "a"]])

    def test_faults_are_named(self):
        root = tree(self, {
            "include/ugv_plant.h": "",
            "tools/ugv-run/src/run.h": '#include "ugv_plant.h"\n',
            "tools/ugv-run/view/src/frame.h": "",
            "tools/ugv-run/src/sources/source.cpp": '#include "run.h"\n',
            "tools/mavlink/src/link.cpp": '#include "run.h"\n',          # up the tree
            "tools/ugv-run/src/main.cpp": '#include "frame.h"\n',        # core to a plug-in
            "tools/fmu/src/x.cpp": '#include "common.h"\n',              # two headers of that name
            "tools/ardupilot/include/common.h": "",
            "tools/link-socket/include/common.h": "",
            "tools/new-tool/main.cpp": "",                               # not in the table
        })
        faults, _ = tool_layout.check(root)
        expected = [
            'tools/fmu/src/x.cpp: "common.h" could be the header of tools/ardupilot, tools/link-socket',
            'tools/mavlink/src/link.cpp: includes "run.h" of tools/ugv-run/src, which tools/mavlink may not use',
            "tools/new-tool/main.cpp: in no folder of the table",
            'tools/ugv-run/src/main.cpp: includes "frame.h" of tools/ugv-run/view, '
            "which tools/ugv-run/src may not use",
        ]
        self.assertEqual(sorted(faults), expected)


if __name__ == "__main__":
    unittest.main()
