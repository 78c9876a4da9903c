// How far the page has loaded, and where it is.
() => ({state: document.readyState, href: location.href})
