"""Print the path of the tovlek binary: python -m tovlek."""
import sys

import tovlek

if len(sys.argv) > 1:
    print("usage: python -m tovlek", file=sys.stderr)
    sys.exit(2)
print(tovlek.executable)
