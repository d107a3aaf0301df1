"""--gallery in a real browser: the contact sheet of a batch of the shared
samples, opened from file:// in headless Chromium. Every thumbnail loads,
the console shows no error, the links lead to the pictures, sorting by name
and by date reorders the cards, and the filter hides the rest."""
import os
import shutil
import subprocess
import urllib.parse

import pytest

from chromium import Browser

# Copies of the Nanonis sample with dates of their own, in an order that
# is neither the order of their names nor the reverse of it.
DATED = {"scan_a.sxm": b"15.06.2023", "scan_b.sxm": b"01.02.2019", "scan_c.sxm": b"30.11.2021"}
OTHERS = ["createc_11nm.dat", "rhk_graphite_128.sm4", "wsxm_600nm.stp", "gwy_test_128.gwy"]


def dated_copy(sample, to, date):
    with open(sample, "rb") as f:
        raw = f.read()
    old = b":REC_DATE:\n 01.01.2000\n"
    assert raw.count(old) == 1, "the Nanonis sample's date is not where it was"
    with open(to, "wb") as f:
        f.write(raw.replace(old, b":REC_DATE:\n " + date + b"\n"))


@pytest.fixture(scope="module")
def sheet(tmp_path_factory, exe, data):
    """The contact sheet of the batch, the page in a folder of its own above
    the pictures', so that every link has a folder to walk."""
    top = tmp_path_factory.mktemp("sheet")
    scans = top / "scans"
    scans.mkdir()
    for name, date in DATED.items():
        dated_copy(os.path.join(data, "nanonis_160.sxm"), scans / name, date)
    for name in OTHERS:
        shutil.copy(os.path.join(data, name), scans / name)
    (top / "pictures").mkdir()
    (top / "sheet").mkdir()
    page = top / "sheet" / "day <1> & 'more'.html"
    run = subprocess.run([exe, "--output-dir", "../pictures", "--gallery", str(page), "-j", "3", "--all", "f"],
                         cwd=scans, capture_output=True)
    assert run.returncode == 0, run.stderr.decode()
    return page


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture(scope="module")
def opened(browser, sheet):
    browser.open("file://" + urllib.parse.quote(str(sheet)))
    # The thumbnails may still be decoding after the load event.
    browser.evaluate("Promise.all(Array.from(document.images).map(i => i.decode().catch(() => null)))")
    return browser


def names(browser, visible_only=False):
    query = ".card:not([hidden])" if visible_only else ".card"
    return browser.evaluate(
        f"Array.from(document.querySelectorAll('{query}')).map(c => c.querySelector('.name').textContent)")


def test_a_card_for_each_picture_in_the_batch_order(opened):
    assert names(opened) == ["createc_11nmf.png", "gwy_test_128f.png", "rhk_graphite_128f.png", "scan_af.png",
                             "scan_bf.png", "scan_cf.png", "wsxm_600nmf.png"]


def test_every_thumbnail_loads(opened):
    images = opened.evaluate(
        "Array.from(document.images).map(i => [i.getAttribute('src'), i.complete, i.naturalWidth, i.naturalHeight])")
    assert len(images) == 7
    for src, complete, width, height in images:
        assert complete and width > 0 and height > 0, src
        assert max(width, height) <= 256, src


def test_no_console_error(opened):
    assert opened.console_errors() == []


def test_every_link_leads_to_its_picture(opened, sheet):
    links = opened.evaluate("Array.from(document.querySelectorAll('.card a')).map(a => a.href)")
    assert len(links) == 7
    for link in links:
        assert link.startswith("file://")
        path = urllib.parse.unquote(urllib.parse.urlparse(link).path)
        assert os.path.isfile(path), link
        assert os.path.dirname(path) == str(sheet.parent.parent / "pictures")
    # Relative: the page and its pictures may move together.
    hrefs = opened.evaluate("Array.from(document.querySelectorAll('.card a')).map(a => a.getAttribute('href'))")
    assert all(h.startswith("../pictures/") for h in hrefs)


def test_the_names_from_files_are_text(opened):
    # The page's own name, with <, &, and quotes, is its title as text.
    assert opened.evaluate("document.title") == "stm2bmp: day <1> & 'more'.html"
    assert opened.evaluate("document.querySelectorAll('h1 *').length") == 0


def test_sorting_by_name_and_by_date_reorders_the_cards(opened):
    opened.evaluate("document.getElementById('sort-date').click()")
    by_date = names(opened)
    # Dated scans first, oldest first, then those without a date.
    assert by_date[:3] == ["scan_bf.png", "scan_cf.png", "scan_af.png"]
    dates = opened.evaluate("Array.from(document.querySelectorAll('.card')).map(c => c.dataset.date)")
    assert dates[:3] == ["2019-02-01 00:00:00", "2021-11-30 00:00:00", "2023-06-15 00:00:00"]
    opened.evaluate("document.getElementById('sort-name').click()")
    by_name = names(opened)
    assert by_name == sorted(by_name) and by_name != by_date
    opened.evaluate("document.getElementById('sort-date').click()")
    assert names(opened) == by_date


def test_the_filter_hides_the_rest(opened):
    def typed(text):
        opened.evaluate("(() => { const f = document.getElementById('filter'); f.value = %r;"
                        " f.dispatchEvent(new Event('input')); })()" % text)
        return names(opened, visible_only=True)

    assert typed("createc") == ["createc_11nmf.png"]
    assert sorted(typed("2021-11")) == ["scan_cf.png"]
    assert len(typed("Topography")) == 2  # the RHK and the WSxM scans' channel
    assert typed("no card says this") == []
    assert len(typed("")) == 7
