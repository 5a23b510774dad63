"""python3 -m ugv_plant.campaign CAMPAIGN.toml [options]: see command_line."""

import sys

from .command_line import main

if __name__ == "__main__":
    sys.exit(main())
