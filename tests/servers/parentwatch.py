"""What every test server here shares: it ends when the test that started it is gone."""
import os
import threading
import time


def _watch(ppid):
    while os.getppid() == ppid:
        time.sleep(0.5)
    os._exit(0)


def end_with_parent():
    """A test that dies without stopping the server (killed before it could) must not leave it behind."""
    threading.Thread(target=_watch, args=(os.getppid(),), daemon=True).start()
