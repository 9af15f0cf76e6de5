"""What the loopback servers of the tests share: ending with the test that started them."""

import os
import threading
import time


def exit_with_parent():
    """Ends this process when the one that started it is gone, so that a test that dies
    leaves no server behind."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
