#!/usr/bin/python3
"""Drives headless Chromium through the viewer and checks what a person
sees: the list, every image loaded, no console error (so no policy
violation), a stored <script> shown as text, paging by clicking, and the
download of the original, and the search box: the match marked, its
link to the page with the page's text, a typed <script> shown as text.
Saves screenshots into the output folder.

Usage: browser_check.py BASE_URL OUT_DIR NEWEST_ID HOSTILE_ID DOWNLOAD_ID EXPECTED_FILE
Exit status 0 when every check holds; each failure is printed."""

import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

base, out, newest, hostile, download_id, expected_file = sys.argv[1:7]
newest, hostile, download_id = int(newest), int(hostile), int(download_id)
os.makedirs(out, exist_ok=True)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_for(condition, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.2)
    return False


def images_loaded(driver):
    # Lazy images load when near the viewport: bring each in view first.
    for img in driver.find_elements(By.TAG_NAME, "img"):
        driver.execute_script("arguments[0].scrollIntoView()", img)
    return wait_for(lambda: driver.execute_script(
        "return Array.from(document.images).every(i => i.complete && i.naturalWidth > 0)"))


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def ids(driver):
    return [int(tr.get_attribute("id")[4:])
            for tr in driver.find_elements(By.CSS_SELECTOR, "table.documents tbody tr")]


profile = tempfile.mkdtemp(prefix="scan-viewer-chromium-")
downloads = tempfile.mkdtemp(prefix="scan-viewer-downloads-")
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1280,1000"]:
    options.add_argument(arg)
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                          "download.prompt_for_download": False})
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})

    # The list: the newest 50, every thumbnail loaded, nothing in the console.
    driver.get(base + "/")
    first = ids(driver)
    check(first == list(range(newest, newest - 50, -1)), "the list shows the newest 50 documents")
    check(images_loaded(driver), "every thumbnail of the list has loaded")
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(out, "list.png"))
    errors = console_errors(driver)
    check(not errors, "no console error on the list: %s" % errors)

    # The stored <script> is text, and ran nothing.
    cell = driver.find_element(By.CSS_SELECTOR, "tr#doc-%d td.obs" % hostile)
    check("<script>" in cell.text, "the stored <script> shows as text")
    check(not driver.find_elements(By.TAG_NAME, "script"), "the page holds no script element")
    check(driver.title != "pwned" and
          driver.execute_script("return window.scanViewerPwned === undefined"),
          "the stored script did not run")

    # Paging by clicking.
    driver.find_element(By.CSS_SELECTOR, "a.older").click()
    wait_for(lambda: ids(driver) and ids(driver)[0] == newest - 50)
    second = ids(driver)
    check(second and second[0] == newest - 50 and len(set(first) & set(second)) == 0,
          "the older link shows the next page, nothing repeated")
    check(images_loaded(driver), "every thumbnail of the second page has loaded")
    driver.find_element(By.CSS_SELECTOR, "a.newer").click()
    wait_for(lambda: ids(driver) == first)
    check(ids(driver) == first, "the newer link leads back to the first page")

    # A document: every page rendered, then the download.
    driver.get("%s/doc/%d" % (base, download_id))
    pages = driver.find_elements(By.CSS_SELECTOR, "figure.page img")
    check(len(pages) >= 1, "the document shows its pages (%d)" % len(pages))
    check(images_loaded(driver), "every page image has loaded")
    check(driver.find_elements(By.CSS_SELECTOR, "p.verdict.whole"), "the verdict says whole")
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(out, "document.png"))
    driver.find_element(By.CSS_SELECTOR, "a.download").click()
    done = lambda: [f for f in os.listdir(downloads) if not f.endswith(".crdownload")]
    wait_for(done)
    with open(expected_file, "rb") as f:
        expected = f.read()
    got = done()
    data = open(os.path.join(downloads, got[0]), "rb").read() if got else b""
    check(data == expected, "the download (%s) equals the upload" % got)

    # The search box, typed into as a person does; the document is the
    # two-page scan, whose second page holds the words.
    driver.get(base + "/")
    box = driver.find_element(By.CSS_SELECTOR, "input[name=q]")
    box.send_keys("declaracion MSCU1234567")
    box.submit()
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "tr.hit"))
    hits = driver.find_elements(By.CSS_SELECTOR, "tr.hit")
    check(len(hits) == 1 and hits[0].get_attribute("id") == "hit-%d-2" % download_id,
          "the search finds the scan's second page")
    marks = [m.text for m in driver.find_elements(By.CSS_SELECTOR, "tr.hit td.snippet mark")]
    check("DECLARACIÓN" in marks, "the snippet marks the match (%s)" % marks)
    driver.save_screenshot(os.path.join(out, "search.png"))
    driver.find_element(By.CSS_SELECTOR, "tr.hit a.page-link").click()
    wait_for(lambda: driver.current_url.endswith("#pagina-2"))
    check(driver.current_url.endswith("/doc/%d#pagina-2" % download_id),
          "the hit links straight to its page (%s)" % driver.current_url)
    text = driver.find_elements(By.CSS_SELECTOR, "div#pagina-2 pre.page-text")
    check(text and "MSCU1234567" in text[0].text, "the page's text shows beside its image")
    check(images_loaded(driver), "every page image has loaded beside its text")
    driver.save_screenshot(os.path.join(out, "document-text.png"))

    driver.get(base + "/")
    box = driver.find_element(By.CSS_SELECTOR, "input[name=q]")
    hostile_query = "<script>window.scanViewerPwned=1</script> \"x\\ -' OR 1=1"
    box.send_keys(hostile_query)
    box.submit()
    wait_for(lambda: "q=" in driver.current_url)
    box = driver.find_element(By.CSS_SELECTOR, "input[name=q]")
    check(box.get_attribute("value") == hostile_query, "a typed query comes back as text")
    check(driver.execute_script("return window.scanViewerPwned === undefined") and
          not driver.find_elements(By.TAG_NAME, "script"), "a typed <script> ran nothing")
    check(driver.find_elements(By.CSS_SELECTOR, "p.empty"), "a query that finds nothing says so")

    driver.get(base + "/health")
    check(len(driver.find_elements(By.CSS_SELECTOR, "svg.chart rect")) == 30,
          "the summary draws 30 bars")
    driver.save_screenshot(os.path.join(out, "health.png"))
    errors = console_errors(driver)
    check(not errors, "no console error on the document and summary pages: %s" % errors)
finally:
    driver.quit()

sys.exit(1 if failures else 0)
